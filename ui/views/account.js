// The account page: who you are, what you may use until when, the nodes with their links, the
// subscription link, two-step sign-in, and signing out.
import { call, get, post } from "../api.js";
import { announce, confirmDialog, copyText, form, h, uniqueID, whileBusy } from "../dom.js";
import { formatDate, strings } from "../strings.js";
import { codeField } from "./signin.js";

const t = strings.account;

export async function accountView({ navigate, notice }) {
  const [session, subscriptions, nodes, feed] = await Promise.all([
    get("/api/auth/session"), get("/api/auth/subscriptions"), get("/api/agent/nodes"),
    get("/api/auth/feed")]);
  if (!session.ok && session.status === 401) {
    navigate("/signin", { replace: true });
    return h("p", { text: strings.loading });
  }
  // With signed tokens the guard in front of every protected route refuses a paused account,
  // the session's own route included: sending it to sign in again would only bring it back here.
  if (!session.ok && session.code === "account_suspended") return pausedPage();
  if (!session.ok) return failedPage(session, navigate);
  const user = session.data.user;
  const rerender = (message) => navigate("/account", { replace: true, notice: message });

  const signOut = h("button", { type: "button", class: "ghost", text: t.signOut,
                                onclick: (event) => whileBusy(event.currentTarget, async () => {
                                  const res = await call("DELETE", "/api/auth/session");
                                  // Still signed in when the server never heard of it.
                                  if (!res.ok) return announce(res.sentence);
                                  navigate("/signin", { replace: true, notice: t.signedOut });
                                }) });
  return h("div", { class: "account" },
    h("div", { class: "page-head" }, h("h1", { tabindex: "-1", text: t.title }), signOut),
    notice ? h("p", { class: "notice", role: "status", text: notice }) : null,
    accessBanner(nodes),
    profileSection(user, subscriptions),
    nodesSection(nodes),
    feedSection(feed),
    securitySection(user, rerender));
}

function failedPage(res, navigate) {
  return h("section", { class: "narrow" },
    h("h1", { tabindex: "-1", text: t.title }),
    h("p", { class: "form-error", role: "alert", text: res.sentence }),
    h("div", { class: "actions" },
      h("button", { type: "button", class: "primary", text: strings.back,
                    onclick: () => navigate("/account", { replace: true }) })));
}

function pausedPage() {
  return h("section", { class: "narrow" },
    h("h1", { tabindex: "-1", text: t.title }),
    h("p", { class: "banner warning", role: "alert", text: t.paused }));
}

function section(title, ...children) {
  const id = uniqueID("section");
  return h("section", { class: "card", "aria-labelledby": id }, h("h2", { id, text: title }), ...children);
}

// A paused account or an ended proxy access is the first thing the page says.
function accessBanner(nodes) {
  if (nodes.ok) return null;
  if (nodes.code === "account_paused") return h("p", { class: "banner warning", role: "alert", text: t.paused });
  if (nodes.code === "proxy_uuid_expired") return h("p", { class: "banner warning", role: "alert", text: t.expired });
  return null;
}

function profileSection(user, subscriptions) {
  const expiry = user.proxyUuidExpiresAt;
  let access = t.proxyNoExpiry;
  if (expiry) access = Date.parse(expiry) < Date.now() ? t.proxyExpired(formatDate(expiry)) : formatDate(expiry);
  const rows = [
    [t.name, user.name], [t.email, user.email], [t.role, user.role],
    [t.plan, planOf(subscriptions)], [t.proxyExpiry, access],
  ];
  return section(t.profile,
    h("dl", { class: "facts" }, rows.map(([k, v]) => [h("dt", { text: k }), h("dd", { text: v || "—" })])));
}

// The newest active subscription, else the newest of any state.
function planOf(subscriptions) {
  if (!subscriptions.ok) return "—";
  const list = subscriptions.data.subscriptions || [];
  const current = list.find((s) => s.status === "active") || list[0];
  if (!current) return t.noSubscription;
  if (current.kind === "trial") {
    const ends = current.meta && current.meta.expiresAt;
    if (ends) return Date.parse(ends) < Date.now() ? t.trialEnded(formatDate(ends)) : t.trialUntil(formatDate(ends));
  }
  if (current.status === "active") return t.subscriptionActive(current.planId);
  return t.subscriptionStatus(current.planId, current.status);
}

// A read-only text with its copy button and a QR code shown on demand.
function linkRow({ label, value, qr, qrWhat }) {
  const id = uniqueID("link");
  const input = h("input", { id, type: "text", readonly: true, class: "mono", spellcheck: "false" });
  input.value = value;
  // Many rows have a Copy and a QR code: their names say which row they belong to.
  const copy = h("button", { type: "button", class: "small", text: strings.copy,
                             "aria-label": t.copyWhat(qrWhat),
                             onclick: () => copyText(input.value, input) });
  const image = h("img", { alt: t.qrAlt(qrWhat), width: 200, height: 200, class: "qr" });
  const details = h("details", { class: "qr-box" },
    h("summary", { text: t.showQR, "aria-label": t.qrAlt(qrWhat) }), image);
  // Drawn when asked for: a page of many nodes loads no image it does not show.
  details.addEventListener("toggle", () => {
    if (details.open && image.dataset.src !== qr()) {
      image.dataset.src = qr();
      image.src = qr();
    }
  });
  return h("div", { class: "link-row" },
    h("label", { for: id, text: label }),
    h("div", { class: "copy-line" }, input, copy),
    details);
}

function nodesSection(nodes) {
  if (!nodes.ok) {
    if (nodes.code === "account_paused" || nodes.code === "proxy_uuid_expired") {
      return section(t.nodes, h("p", { class: "muted", text: nodes.sentence }));
    }
    return section(t.nodes, h("p", { class: "form-error", role: "alert", text: `${t.nodesFailed} ${nodes.sentence}` }));
  }
  const list = Array.isArray(nodes.data) ? nodes.data : [];
  if (list.length === 0) return section(t.nodes, h("p", { class: "muted", text: t.noNodes }));
  // The QR route counts the links of every node in order: XHTTP, then TCP.
  let index = 0;
  const cards = list.map((node) => {
    const links = [];
    for (const [key, label] of [["uri_scheme_xhttp", t.linkXHTTP], ["uri_scheme_tcp", t.linkTCP]]) {
      if (!node[key]) continue;
      const at = index++;
      links.push(linkRow({ label, value: node[key], qr: () => `/api/auth/nodes/qr?index=${at}`,
                           qrWhat: t.nodeLinkWhat(label, node.name) }));
    }
    const transports = [node.transport, node.flow ? "tcp" : null].filter(Boolean).join(", ").toUpperCase();
    const id = uniqueID("node");
    return h("article", { class: "node", "aria-labelledby": id },
      h("h3", { id, text: node.name }),
      h("dl", { class: "facts" },
        h("dt", { text: t.nodeAddress }), h("dd", { class: "mono", text: node.address }),
        h("dt", { text: t.nodeTransport }), h("dd", { text: transports })),
      links);
  });
  return section(t.nodes, h("div", { class: "nodes" }, cards));
}

function feedSection(feed) {
  if (!feed.ok) return section(t.feed, h("p", { class: "form-error", role: "alert", text: `${t.feedFailed} ${feed.sentence}` }));
  let version = 0;
  const row = linkRow({ label: t.feedLabel, value: feed.data.url, qr: () => `/api/auth/feed/qr?v=${version}`,
                        qrWhat: t.feedLabel.toLowerCase() });
  const input = row.querySelector("input");
  const error = h("p", { class: "form-error", role: "alert", hidden: true });
  const rotate = h("button", { type: "button", class: "ghost", text: t.rotate });
  rotate.addEventListener("click", async () => {
    error.hidden = true;
    const sure = await confirmDialog({ title: t.rotateTitle, text: t.rotateText, confirmLabel: t.rotateConfirm });
    if (!sure) return rotate.focus();
    rotate.disabled = true;
    const res = await post("/api/auth/feed/rotate");
    rotate.disabled = false;
    rotate.focus();
    if (!res.ok) {
      error.textContent = res.sentence;
      error.hidden = false;
      return;
    }
    input.value = res.data.url;
    version += 1;
    const details = row.querySelector("details");
    if (details.open) row.querySelector("img").src = `/api/auth/feed/qr?v=${version}`;
    announce(t.rotated);
  });
  return section(t.feed,
    h("p", { text: t.feedIntro }),
    row,
    error,
    h("div", { class: "actions" }, rotate),
    h("h3", { text: t.hintsTitle }),
    h("ul", { class: "hints" }, t.hints.map(([apps, how]) => h("li", {}, h("strong", { text: apps }), ` ${how}`))));
}

function securitySection(user, rerender) {
  const body = h("div");
  const error = h("p", { class: "form-error", role: "alert", hidden: true });
  const fail = (res) => {
    error.textContent = res.sentence;
    error.hidden = false;
  };
  // `focus`: the set-up that held the focus is gone, so its button takes it.
  const idle = ({ focus = false } = {}) => {
    if (user.mfaEnabled) {
      const off = h("button", { type: "button", class: "ghost", text: t.disable });
      off.addEventListener("click", async () => {
        error.hidden = true;
        const sure = await confirmDialog({ title: t.disableTitle, text: t.disableText, confirmLabel: t.disableConfirm });
        if (!sure) return off.focus();
        const res = await whileBusy(off, () => post("/api/auth/mfa/disable"));
        if (!res) return undefined;
        return res.ok ? rerender(t.disabled) : fail(res);
      });
      body.replaceChildren(h("p", { text: t.mfaOn }), h("div", { class: "actions" }, off));
      return;
    }
    const on = h("button", { type: "button", class: "primary", text: t.enable });
    on.addEventListener("click", async () => {
      error.hidden = true;
      on.disabled = true;
      const res = await post("/api/auth/mfa/totp/provision");
      on.disabled = false;
      return res.ok ? enrol(res.data) : fail(res);
    });
    body.replaceChildren(h("p", { text: t.mfaOff }), h("div", { class: "actions" }, on));
    if (focus) on.focus();
  };

  const enrol = async (key) => {
    const image = h("img", { class: "qr", width: 200, height: 200, alt: t.qrAlt(t.enrolKey.toLowerCase()) });
    // The secret travels in the body and comes back as a picture: never in a URL.
    const qr = await call("POST", "/api/auth/mfa/totp/qr", { token: key.mfaToken });
    if (qr.ok && typeof qr.data === "string") image.src = `data:image/svg+xml;base64,${btoa(qr.data)}`;
    const grouped = key.secret.replace(/(.{4})/g, "$1 ").trim();
    const code = codeField(t.enrolCode);
    const f = form({
      fields: [code],
      submitLabel: t.enrolConfirm,
      errorFields: { invalid_mfa_code: "code", mfa_code_required: "code" },
      submit: async (v) => {
        const res = await post("/api/auth/mfa/totp/verify", { token: key.mfaToken, code: v.code });
        if (res.ok) return rerender(t.enrolled);
        // The MFA token expired or was ended elsewhere: the form it belonged to goes, so the
        // reason is said where the set-up starts again.
        if (res.code === "invalid_mfa_token" || res.code === "mfa_token_required") {
          idle({ focus: true });
          return fail({ sentence: t.enrolEnded });
        }
        return res;
      },
      after: [h("button", { type: "button", class: "ghost", text: strings.cancel,
                            onclick: () => idle({ focus: true }) })],
    });
    const keyID = uniqueID("key");
    body.replaceChildren(
      h("h3", { tabindex: "-1", text: t.enrolTitle }),
      h("p", { text: t.enrolScan }),
      qr.ok ? image : h("p", { class: "form-error", text: qr.sentence }),
      h("p", { id: keyID, text: t.enrolManual }),
      h("div", { class: "copy-line" },
        h("code", { class: "mono secret", "aria-labelledby": keyID, text: grouped }),
        h("button", { type: "button", class: "small", text: strings.copy,
                      onclick: () => copyText(key.secret) })),
      h("p", { class: "muted", text: t.enrolAccount(key.issuer, key.account) }),
      f);
    body.querySelector("h3").focus();
  };

  idle();
  return section(t.security, body, error);
}
