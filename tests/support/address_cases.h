// One table of e-mail addresses, each with the problem the address rule finds in it, shared by the
// tests of the rule itself, of the mail senders and of the endpoints that take an address: they
// must all accept and refuse the same ones.
#pragma once

#include <string>
#include <vector>

namespace havrel::testing {

// A row pairs an address with the exact wording of its refusal, so a change to the rule's messages
// has to be made here too.
struct AddressCase {
  // A std::string rather than a C string, because one row holds a NUL byte: its length of 15 is
  // given explicitly, as the text would otherwise end after "a".
  std::string address;
  const char* problem;  // nullptr when the address is accepted
};

// Rows with several faults fix the order of the checks. The 100,012-byte address also has an
// overlong local part, yet the total length is reported; the fullwidth "@" row has no real "@",
// yet the non-ASCII byte comes first. For "@" alone the local part is named before the domain.
inline std::vector<AddressCase> addressCases() {
  // Exactly at the limit for a local part, so the row that adds one more "l" is refused for 65
  // bytes while its total, 77, is still well inside 254.
  const std::string local64(64, 'l');
  // The longest label allowed. Two of these, a 61-byte one and two dots make the 189-byte domain;
  // one more "d" lengthens only the last label, to 62, so the total of 255 is the sole fault.
  const std::string label63(63, 'd');
  // 64 + 1 + 189 = 254 bytes, the longest address there is.
  const std::string domain189 = label63 + "." + label63 + "." + std::string(61, 'd');
  return {
      {"a@example.com", nullptr},
      {"First.Last+tag@sub.example.co.uk", nullptr},
      {"!#$%&'*+-/=?^_`{|}~@example.com", nullptr},
      {"no-reply@localhost", nullptr},
      {"a@c", nullptr},
      {"x@a-b.123", nullptr},
      {local64 + "@" + domain189, nullptr},
      {"a@" + label63 + ".com", nullptr},

      {"", "it is empty"},
      {"@", "the local part is empty"},
      {"@example.com", "the local part is empty"},
      {"a@", "the domain is empty"},
      {"example.com", "it has no \"@\""},
      {"undisclosed-recipients:;", "it has no \"@\""},
      {"group: a@example.com;", "the local part may not hold \":\""},
      {"a(b)@c", "the local part may not hold \"(\""},
      {"a(comment)@example.com", "the local part may not hold \"(\""},
      {"a@example.com (comment)", "the domain may not hold \" \""},
      {"Name <a@example.com>", "the local part may not hold \" \""},
      {"a b@example.com", "the local part may not hold \" \""},
      {" a@example.com", "the local part may not hold \" \""},
      {"a@example.com ", "the domain may not hold \" \""},
      {"a@example.com, b@example.com", "the domain may not hold \",\""},
      {"\"a b\"@example.com", "the local part may not hold \"\\x22\""},
      {"\"a\"@example.com", "the local part may not hold \"\\x22\""},
      {"a\\b@example.com", "the local part may not hold \"\\x5C\""},
      {"a@b@example.com", "the domain may not hold \"@\""},
      {"a@[127.0.0.1]", "the domain may not hold \"[\""},
      {"a@example.com\r\nBcc: evil@example.com", "the domain may not hold \"\\x0D\""},
      {std::string("a\0b@example.com", 15), "the local part may not hold \"\\x00\""},
      {"a\tb@example.com", "the local part may not hold \"\\x09\""},
      {"\xC3\xA9@example.com", "byte 0 is outside ASCII"},
      {"zo\xC3\xAB@example.com", "byte 2 is outside ASCII"},
      {"a@ex\xC3\xA4mple.com", "byte 4 is outside ASCII"},
      {"a\xEF\xBC\xA0"
       "example.com",
       "byte 1 is outside ASCII"},  // a fullwidth "@"
      {"a@example.com\xE2\x80\xA8", "byte 13 is outside ASCII"},
      {"a@example.com\xFF", "byte 13 is outside ASCII"},
      {".a@example.com", "the local part has a dot at its start or end or two in a row"},
      {"a.@example.com", "the local part has a dot at its start or end or two in a row"},
      {"a..b@example.com", "the local part has a dot at its start or end or two in a row"},
      {"a@.example.com", "the domain has an empty label"},
      {"a@example..com", "the domain has an empty label"},
      {"a@example.com.", "the domain has an empty label"},
      {"a@-example.com", "a domain label starts or ends with a hyphen"},
      {"a@example-.com", "a domain label starts or ends with a hyphen"},
      {"a@exa_mple.com", "the domain may not hold \"_\""},
      {"a@" + label63 + "d.com", "a domain label is longer than 63 bytes"},
      {local64 + "l@example.com", "the local part is longer than 64 bytes"},
      {local64 + "@" + domain189 + "d", "it is longer than 254 bytes"},
      {std::string(100'000, 'a') + "@example.com", "it is longer than 254 bytes"},
  };
}

}  // namespace havrel::testing
