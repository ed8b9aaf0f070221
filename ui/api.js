// The one way the pages talk to the server: JSON over fetch with the session cookie, and every
// failure turned into a code the pages can place and a sentence a person understands.
import { strings, retryWhen } from "./strings.js";

// The outcome of a call: { ok, status, data } and, when not ok, { code, sentence, retryAfter }.
export async function call(method, path, body) {
  const init = { method, credentials: "same-origin", headers: { Accept: "application/json" } };
  if (body !== undefined) {
    init.headers["Content-Type"] = "application/json";
    init.body = JSON.stringify(body);
  }
  let res;
  try {
    res = await fetch(path, init);
  } catch {
    return failure(0, "network_error", null, null);
  }
  let data = null;
  const type = res.headers.get("Content-Type") || "";
  try {
    if (type.includes("json")) data = await res.json();
    else if (res.status !== 204) data = await res.text();
  } catch {
    if (res.ok) return failure(0, "network_error", null, null);
  }
  if (res.ok) return { ok: true, status: res.status, data };
  return failure(res.status, codeOf(res.status, data), data, retryAfterOf(res, data));
}

// A password hash takes at most 72 bytes, and the server refuses a longer password with a 500 that
// reads as its own failure (on reset not even told apart from one): a page checks it first.
const kMaxPasswordBytes = 72;

// The failure a page shows for a new password the server could not take, or null.
export function newPasswordProblem(password) {
  if (new TextEncoder().encode(password).length <= kMaxPasswordBytes) return null;
  const code = "password_too_long";
  return { ok: false, status: 0, code, data: null, retryAfter: null, sentence: strings.errors[code] };
}

export const get = (path) => call("GET", path);
export const post = (path, body) => call("POST", path, body === undefined ? {} : body);

function codeOf(status, data) {
  const error = data && typeof data === "object" ? data.error : undefined;
  // A few replies carry a sentence rather than a code in "error"; their status says enough.
  if (typeof error === "string" && /^[a-z_]+$/.test(error)) return error;
  if (status === 401) return "invalid_session";
  if (status === 429) return "too_many_requests";
  if (status >= 500) return "server_error";
  return "request_failed";
}

// Seconds until a refused request may be tried again: Retry-After, or the retryAt time of a
// locked challenge.
function retryAfterOf(res, data) {
  const header = res.headers.get("Retry-After");
  if (header && /^\d+$/.test(header.trim())) return Number(header.trim());
  if (header) {
    const at = Date.parse(header);
    if (!Number.isNaN(at)) return Math.max(0, (at - Date.now()) / 1000);
  }
  if (data && typeof data === "object" && typeof data.retryAt === "string") {
    const at = Date.parse(data.retryAt);
    if (!Number.isNaN(at)) return Math.max(0, (at - Date.now()) / 1000);
  }
  return null;
}

function failure(status, code, data, retryAfter) {
  return { ok: false, status, code, data, retryAfter, sentence: sentenceFor(code, status, retryAfter) };
}

export function sentenceFor(code, status, retryAfter) {
  const errors = strings.errors;
  if (status === 429) {
    const lead = errors[code] || errors.too_many_requests;
    const when = retryAfter === null || retryAfter === undefined ? errors.retryLater
      : errors.retryIn(retryWhen(retryAfter));
    return `${lead} ${when}`;
  }
  if (errors[code]) return errors[code];
  if (status >= 500) return errors.server_error;
  return errors.request_failed;
}
