/*
 * Keeps the registry of connections per client and picks which waiting ones give way. A connection
 * is counted by admit, becomes eligible for shedding through enter, and is uncounted by leave; a
 * call to spared takes back a shed that came too late. Shedding only asks a connection to close,
 * so limits are compared with connections minus those already told to go. One mutex guards the
 * lists, the counts and the random generator, while the request count and the occupants' progress
 * are atomics.
 */
#include "server/clients.h"

#include <algorithm>
#include <cstring>
#include <string_view>

namespace havrel::server {
namespace {

using Clock = std::chrono::steady_clock;

// Candidates looked at when shedding among many connections: enough to find a slow one in a
// crowd, few enough to do on every accept.
constexpr size_t kSample = 32;
// Connections told to shed and not gone yet, at most. Each one lets a new connection in before
// it has closed, so this bounds how far the connection count may overshoot its cap. A client
// making room for itself may only use half of it: a flood churning its own connections must
// leave room for others' newcomers.
constexpr size_t kMaxShedding = 32;
// Comes to 16 of the 32.
constexpr size_t kMaxSheddingForOwn = kMaxShedding / 2;

// True when `a` received fewer bytes for the time it waited than `b`; of two equally slow, the
// one that waited longer.
bool slowerThan(uint64_t bytesA, Clock::duration ageA, uint64_t bytesB, Clock::duration ageB) {
  // Compares bytesA/ageA with bytesB/ageB by cross-multiplying, so an age of zero needs no
  // division. With 100 bytes in 2 s against 300 in 3 s, 100*3 = 300 is less than 300*2 = 600, so
  // the first is slower. Floating point keeps large products from wrapping.
  const long double a = static_cast<long double>(bytesA) * static_cast<long double>(ageB.count());
  const long double b = static_cast<long double>(bytesB) * static_cast<long double>(ageA.count());
  if (a != b) return a < b;
  return ageA > ageB;
}

}  // namespace

ClientKey clientKeyOf(const boost::asio::ip::address& address) {
  ClientKey key;
  if (address.is_v4()) {
    const auto bytes = address.to_v4().to_bytes();
    // The layout of an IPv4-mapped IPv6 address. IPv6 keys leave these two bytes zero, so the two
    // kinds of key never coincide.
    key.bytes[10] = 0xff;
    key.bytes[11] = 0xff;
    std::memcpy(key.bytes.data() + 12, bytes.data(), bytes.size());
    return key;
  }
  const auto v6 = address.to_v6();
  // Must come before the cut to 64 bits: mapped addresses all begin with eight zero bytes and
  // would otherwise share one key.
  if (v6.is_v4_mapped()) {
    return clientKeyOf(boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, v6));
  }
  const auto bytes = v6.to_bytes();
  std::memcpy(key.bytes.data(), bytes.data(), 8);
  return key;
}

size_t Clients::KeyHash::operator()(const ClientKey& key) const {
  // The seed is secret, so nobody can pick addresses that collide.
  char data[sizeof seed + sizeof key.bytes];
  // The seed is hashed along with the key. Mixed in afterwards, it would leave keys with equal
  // hashes still colliding.
  std::memcpy(data, &seed, sizeof seed);
  std::memcpy(data + sizeof seed, key.bytes.data(), key.bytes.size());
  return std::hash<std::string_view>{}(std::string_view(data, sizeof data));
}

// The hash seed is drawn from `random_`, so that member must stay declared before `shares_`.
Clients::Clients(ShareLimits limits)
    : limits_(limits), random_(std::random_device{}()), shares_(0, KeyHash{random_()}) {}

ClientShare* Clients::admit(const ClientKey& key, Clock::time_point now, bool& serverFull) {
  serverFull = false;
  std::lock_guard lock(mu_);
  auto [it, created] = shares_.try_emplace(key);
  if (created) {
    it->second = std::make_unique<ClientShare>(key, limits_.bodyBytesPerClient > 0
                                                        ? limits_.bodyBytesPerClient
                                                        : std::numeric_limits<size_t>::max());
  }
  ClientShare* share = it->second.get();
  // A count of zero means the entry was created by this very call, so a refused newcomer leaves
  // nothing behind.
  const auto refuse = [&] {
    if (share->connections == 0) shares_.erase(it);
    return nullptr;
  };
  bool roomMade = false;
  // With a bound of 10, a client with 10 connections of which one is shedding counts as 9 and is
  // admitted without another shed.
  if (limits_.connectionsPerClient > 0 &&
      share->connections - share->shedding >= limits_.connectionsPerClient) {
    Occupant* victim =
        shedding_ < kMaxSheddingForOwn ? slowest(share->occupants, now, false) : nullptr;
    if (victim == nullptr) return refuse();
    shedLocked(victim);
    // Shedding its own connection also frees a place in the server's count, so the check below is
    // skipped and one admission sheds at most one connection.
    roomMade = true;
  }
  if (!roomMade && connections_ - shedding_ >= limits_.maxConnections) {
    Occupant* victim = nullptr;
    if (shedding_ < kMaxShedding) {
      victim = slowest(occupants_, now, false, share);
      if (victim == nullptr) victim = newestOfHeaviest(share);
    }
    if (victim == nullptr) {
      serverFull = true;
      return refuse();
    }
    shedLocked(victim);
  }
  // Counted from here, before enter, so every share returned needs exactly one leave, even if the
  // connection never enters.
  ++share->connections;
  ++connections_;
  return share;
}

void Clients::enter(ClientShare* share, Occupant* occupant) {
  std::lock_guard lock(mu_);
  occupant->share_ = share;
  occupant->index_ = occupants_.size();
  occupants_.push_back(occupant);
  occupant->shareIndex_ = share->occupants.size();
  share->occupants.push_back(occupant);
  occupant->entered_ = true;
}

void Clients::leave(ClientShare* share, Occupant* occupant) {
  std::lock_guard lock(mu_);
  if (occupant != nullptr && occupant->entered_) {
    // Removal in constant time: the last element moves into the gap and its stored index is
    // corrected. If the occupant is itself the last, it is assigned to itself and then popped.
    Occupant* last = occupants_.back();
    occupants_[occupant->index_] = last;
    last->index_ = occupant->index_;
    occupants_.pop_back();
    last = share->occupants.back();
    share->occupants[occupant->shareIndex_] = last;
    last->shareIndex_ = occupant->shareIndex_;
    share->occupants.pop_back();
    if (occupant->shedding_) {
      --shedding_;
      --share->shedding;
      occupant->shedding_ = false;
    }
    occupant->entered_ = false;
  }
  --connections_;
  // Frees the share with the client's last connection, so endRequest for its requests must have
  // been called before.
  if (--share->connections == 0) shares_.erase(share->key);
}

void Clients::spared(Occupant* occupant) {
  std::lock_guard lock(mu_);
  // Without this test a repeated call would lower the counts twice.
  if (!occupant->entered_ || !occupant->shedding_) return;
  occupant->shedding_ = false;
  --shedding_;
  --occupant->share_->shedding;
}

bool Clients::shedForBodies(Clock::time_point now) {
  std::lock_guard lock(mu_);
  // True from this method means only that a connection was told to close; its bytes may still be
  // held.
  if (shedding_ >= kMaxShedding) return false;
  Occupant* victim = slowest(occupants_, now, true);
  if (victim == nullptr) return false;
  shedLocked(victim);
  return true;
}

bool Clients::startRequest(ClientShare* share) {
  // Adding first and undoing on refusal keeps two threads from both taking the last place. With a
  // bound of 4, the fifth caller sees 4 and backs out.
  const size_t before = share->requests.fetch_add(1);
  if (limits_.requestsPerClient > 0 && before >= limits_.requestsPerClient) {
    share->requests.fetch_sub(1);
    return false;
  }
  return true;
}

void Clients::endRequest(ClientShare* share) { share->requests.fetch_sub(1); }

size_t Clients::connections() const {
  std::lock_guard lock(mu_);
  return connections_;
}

size_t Clients::clients() const {
  std::lock_guard lock(mu_);
  return shares_.size();
}

Occupant* Clients::slowest(std::span<Occupant* const> among, Clock::time_point now, bool holding,
                           const ClientShare* fairTo) {
  Occupant* best = nullptr;
  const size_t fairHeld = fairTo != nullptr ? fairTo->connections - fairTo->shedding : 0;
  uint64_t bestBytes = 0;
  Clock::duration bestAge{};
  const auto consider = [&](Occupant* o) {
    if (o->shedding_) return;
    const Clock::rep since = o->since_.load(std::memory_order_relaxed);
    // kBusy is the largest tick count, a marker and not a time, so it must be ruled out before the
    // age is computed.
    if (since == Occupant::kBusy) return;
    const Clock::duration age = now - Clock::time_point(Clock::duration(since));
    if (age < limits_.grace) return;
    if (holding && o->held_.load(std::memory_order_relaxed) == 0) return;
    // A newcomer whose client holds 3 can displace only a connection of a client holding 4 or
    // more, which also rules out its own.
    if (fairTo != nullptr && o->share_->connections - o->share_->shedding <= fairHeld) return;
    const uint64_t bytes = o->received_.load(std::memory_order_relaxed);
    if (best == nullptr || slowerThan(bytes, age, bestBytes, bestAge)) {
      best = o;
      bestBytes = bytes;
      bestAge = age;
    }
  };
  // Also covers an empty list, for which size() - 1 below would wrap around.
  if (among.size() <= kSample) {
    for (Occupant* o : among) consider(o);
  } else {
    std::uniform_int_distribution<size_t> pick(0, among.size() - 1);
    for (size_t i = 0; i < kSample; ++i) consider(among[pick(random_)]);
  }
  return best;
}

Occupant* Clients::newestOfHeaviest(const ClientShare* newcomer) {
  Occupant* best = nullptr;
  size_t bestHeld = 0;
  Clock::rep bestSince = 0;
  const size_t newcomerHeld = newcomer->connections - newcomer->shedding;
  const auto consider = [&](Occupant* o) {
    if (o->shedding_ || o->share_ == newcomer) return;
    const Clock::rep since = o->since_.load(std::memory_order_relaxed);
    if (since == Occupant::kBusy) return;
    const size_t held = o->share_->connections - o->share_->shedding;
    // If the newcomer's client holds 1, the other must hold at least 3; after the exchange both
    // have 2.
    if (held <= newcomerHeld + 1) return;
    if (best == nullptr || held > bestHeld || (held == bestHeld && since > bestSince)) {
      best = o;
      bestHeld = held;
      bestSince = since;
    }
  };
  if (occupants_.size() <= kSample) {
    for (Occupant* o : occupants_) consider(o);
  } else {
    std::uniform_int_distribution<size_t> pick(0, occupants_.size() - 1);
    for (size_t i = 0; i < kSample; ++i) consider(occupants_[pick(random_)]);
  }
  return best;
}

void Clients::shedLocked(Occupant* occupant) {
  occupant->shedding_ = true;
  ++shedding_;
  ++occupant->share_->shedding;
  // Called last, with the counts already updated and `mu_` held; the mutex is not recursive, so a
  // call back into Clients from here would deadlock.
  occupant->shed();
}

}  // namespace havrel::server
