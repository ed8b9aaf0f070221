// Sign-up: the address, the code mailed to it, then a name and a password; or all three at once
// when the server asks for no code. A new account is signed in at once.
import { get, newPasswordProblem, post } from "../api.js";
import { announce, field, form, h, link, stepper, whileBusy } from "../dom.js";
import { strings } from "../strings.js";
import { codeField } from "./signin.js";

const t = strings.signUp;

const detailErrors = {
  name_required: "name", name_already_exists: "name", invalid_name: "name",
  password_too_short: "password", password_too_long: "password", missing_credentials: "password",
  hash_failure: "password",
  invalid_email: "email", email_blacklisted: "email", email_already_exists: "email",
};

export async function signUpView({ navigate }) {
  const { root, show } = stepper();
  const footer = () => h("p", { class: "links" }, `${t.haveAccount} `, link("/signin", t.signIn, navigate));

  // Registering does not sign in; the password just chosen does.
  const register = async (body) => {
    const problem = newPasswordProblem(body.password);
    if (problem) return problem;
    const res = await post("/api/auth/register", body);
    if (!res.ok) return res;
    const login = await post("/api/auth/login", { identifier: body.email, password: body.password });
    if (login.ok) return navigate("/account", { replace: true });
    return navigate("/signin", { notice: t.createdSignIn });
  };

  const emailStep = (email = "", failure = null) => {
    const address = field({ name: "email", label: t.email, type: "email", autocomplete: "email",
                            value: email });
    const f = form({
      fields: [address],
      submitLabel: t.sendCode,
      errorFields: { invalid_email: "email", email_blacklisted: "email", email_already_exists: "email" },
      submit: async (v) => {
        const res = await post("/api/auth/register/send", { email: v.email });
        return res.ok ? codeStep(v.email) : res;
      },
    });
    show(h("h1", { tabindex: "-1", text: t.title }), h("p", { text: t.intro }), f, footer());
    if (failure) f.showError(failure);
  };

  const codeStep = (email) => {
    const code = codeField(t.code);
    const resend = h("button", { type: "button", class: "linkish", text: t.resend });
    const f = form({
      fields: [code],
      submitLabel: t.confirmCode,
      errorFields: { invalid_code: "code", invalid_request: "code" },
      submit: async (v) => {
        const res = await post("/api/auth/register/verify", { email, code: v.code });
        return res.ok ? detailsStep(email, v.code) : res;
      },
    });
    resend.addEventListener("click", () => whileBusy(resend, async () => {
      f.clearErrors();
      const res = await post("/api/auth/register/send", { email });
      if (res.ok) announce(t.resent);
      else f.showError(res);
    }));
    show(h("h1", { tabindex: "-1", text: t.codeTitle }),
      h("p", { text: t.codeSent(email) }),
      f,
      h("p", { class: "links" }, resend),
      h("p", { class: "links" },
        h("button", { type: "button", class: "linkish", text: t.otherAddress,
                      onclick: () => emailStep(email) })));
  };

  const detailsStep = (email, code) => {
    const name = field({ name: "name", label: t.name, autocomplete: "username" });
    const password = field({ name: "password", label: t.password, type: "password",
                             autocomplete: "new-password", hint: t.passwordHint });
    const f = form({
      fields: [name, password],
      submitLabel: t.submit,
      errorFields: detailErrors,
      submit: async (v) => {
        const res = await register({ name: v.name, email, password: v.password, code });
        // The code expired or was used meanwhile: ask for a new one.
        if (res && (res.code === "invalid_code" || res.code === "verification_required")) {
          return emailStep(email, res);
        }
        return res;
      },
    });
    show(h("h1", { tabindex: "-1", text: t.detailsTitle }),
      h("p", { class: "muted", text: email }), f, footer());
  };

  // Without verification the address, the name and the password go in one form.
  const directStep = () => {
    const address = field({ name: "email", label: t.email, type: "email", autocomplete: "email" });
    const name = field({ name: "name", label: t.name, autocomplete: "username" });
    const password = field({ name: "password", label: t.password, type: "password",
                             autocomplete: "new-password", hint: t.passwordHint });
    const f = form({
      fields: [address, name, password],
      submitLabel: t.submit,
      errorFields: detailErrors,
      submit: (v) => register({ name: v.name, email: v.email, password: v.password }),
    });
    show(h("h1", { tabindex: "-1", text: t.title }), h("p", { text: t.intro }), f, footer());
  };

  const options = await get("/api/auth/register/options");
  // When the server cannot say, the code path is the one that works either way.
  if (options.ok && options.data && options.data.emailVerification === false) directStep();
  else emailStep();
  return root;
}
