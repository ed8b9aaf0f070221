// The portal's entry: picks the view for the address, keeps the history, and moves focus to
// each new page's heading so keyboard and screen-reader users land where the page begins.
import { get } from "./api.js";
import { h, link } from "./dom.js";
import { lang, strings } from "./strings.js";
import { accountView } from "./views/account.js";
import { resetView } from "./views/reset.js";
import { signInView } from "./views/signin.js";
import { signUpView } from "./views/signup.js";

const views = {
  "/signin": signInView,
  "/signup": signUpView,
  "/reset": resetView,
  "/account": accountView,
};

const main = document.getElementById("app");
let rendered = 0;

// Goes to `path` inside the portal; `notice` is shown once by the page it opens.
function navigate(path, { replace = false, notice = null } = {}) {
  const state = notice ? { notice } : null;
  if (replace) history.replaceState(state, "", path);
  else history.pushState(state, "", path);
  render();
}

async function render() {
  const path = location.pathname;
  const turn = ++rendered;
  if (path === "/") {
    const session = await get("/api/auth/session");
    if (turn === rendered) navigate(session.ok ? "/account" : "/signin", { replace: true });
    return;
  }
  const view = views[path] || notFoundView;
  const notice = history.state && history.state.notice;
  if (notice) history.replaceState(null, "", path);
  main.setAttribute("aria-busy", "true");
  const node = await view({ navigate, notice });
  // A later navigation finished first: this page is stale.
  if (turn !== rendered) return;
  main.replaceChildren(node);
  main.removeAttribute("aria-busy");
  const heading = main.querySelector("h1");
  document.title = heading ? `${heading.textContent} · ${strings.brand}` : strings.brand;
  // The first page keeps the browser's own starting focus; later ones move it to their heading.
  if (turn > 1 && heading) heading.focus();
  if (performance.getEntriesByName("havrel-ready").length === 0) performance.mark("havrel-ready");
}

function notFoundView({ navigate }) {
  return h("section", { class: "narrow" },
    h("h1", { tabindex: "-1", text: strings.notFoundTitle }),
    h("p", { text: strings.notFoundText }),
    h("p", { class: "links" }, link("/", strings.goHome, navigate)));
}

document.documentElement.lang = lang;
const skip = document.getElementById("skip");
skip.textContent = strings.skipToContent;
const brand = document.getElementById("brand");
brand.textContent = strings.brand;
brand.addEventListener("click", (event) => {
  if (event.ctrlKey || event.metaKey || event.shiftKey || event.button !== 0) return;
  event.preventDefault();
  navigate("/");
});
window.addEventListener("popstate", render);
render();
