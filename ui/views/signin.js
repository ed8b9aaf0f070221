// Sign-in: name or address and password, then the authenticator code when the account asks for
// one; or an e-mail address and a code alone.
import { post } from "../api.js";
import { field, form, h, link, stepper } from "../dom.js";
import { strings } from "../strings.js";

const t = strings.signIn;

export function signInView({ navigate, notice }) {
  const { root, show } = stepper();
  const done = () => navigate("/account", { replace: true });

  const passwordStep = (identifier = "", failure = null) => {
    // The notice the page opened with is said once, not again when the sign-in starts over.
    const shown = notice;
    notice = null;
    const id = field({ name: "identifier", label: t.identifier, autocomplete: "username",
                       value: identifier });
    const password = field({ name: "password", label: t.password, type: "password",
                             autocomplete: "current-password" });
    const f = form({
      fields: [id, password],
      submitLabel: t.submit,
      errorFields: { user_not_found: "identifier", missing_credentials: "identifier",
                     invalid_credentials: "password", password_required: "password" },
      submit: async (v) => {
        const res = await post("/api/auth/login", { identifier: v.identifier, password: v.password });
        if (res.ok) return done();
        if (res.code === "mfa_code_required") {
          return codeStep({ mfaToken: res.data.mfaToken, identifier: v.identifier,
                            password: v.password });
        }
        return res;
      },
    });
    show(h("h1", { tabindex: "-1", text: t.title }),
      shown ? h("p", { class: "notice", role: "status", text: shown }) : null,
      f,
      h("p", { class: "links" },
        link("/reset", t.forgot, navigate)),
      h("p", { class: "links" },
        h("button", { type: "button", class: "linkish", text: t.withCode,
                      onclick: () => emailCodeStep(id.input.value) })),
      h("p", { class: "links" }, `${t.noAccount} `, link("/signup", t.signUp, navigate)));
    if (failure) f.showError(failure);
  };

  // The second step of a sign-in whose password was right: through the MFA token the server
  // handed out, or, when it could hand out none, the password again with the code.
  const codeStep = ({ mfaToken, identifier, password }) => {
    const code = codeField();
    const f = form({
      fields: [code],
      submitLabel: t.codeSubmit,
      errorFields: { invalid_mfa_code: "code", mfa_code_required: "code" },
      submit: async (v) => {
        const res = mfaToken
          ? await post("/api/auth/mfa/totp/verify", { token: mfaToken, code: v.code })
          : await post("/api/auth/login", { identifier, password, totpCode: v.code });
        if (res.ok) return done();
        // The MFA token expired meanwhile: the sign-in starts over, saying why.
        if (res.code === "invalid_mfa_token" || res.code === "mfa_token_required") {
          return passwordStep(identifier, res);
        }
        return res;
      },
    });
    show(h("h1", { tabindex: "-1", text: t.codeTitle }),
      h("p", { text: t.codeIntro }),
      f,
      h("p", { class: "links" },
        h("button", { type: "button", class: "linkish", text: t.startOver,
                      onclick: () => passwordStep(identifier) })));
  };

  // An account with two-step sign-in may sign in by its address and a current code alone.
  const emailCodeStep = (identifier) => {
    const email = field({ name: "email", label: t.codeEmail, type: "email", autocomplete: "email",
                          value: identifier.includes("@") ? identifier : "" });
    const code = codeField();
    const f = form({
      fields: [email, code],
      submitLabel: t.submit,
      errorFields: { user_not_found: "email", password_required: "email", email_not_verified: "email",
                     invalid_mfa_code: "code", mfa_code_required: "code" },
      submit: async (v) => {
        const res = await post("/api/auth/login", { identifier: v.email, totpCode: v.code });
        return res.ok ? done() : res;
      },
    });
    show(h("h1", { tabindex: "-1", text: t.title }),
      f,
      h("p", { class: "links" },
        h("button", { type: "button", class: "linkish", text: t.withPassword,
                      onclick: () => passwordStep(email.input.value) })));
  };

  passwordStep();
  return root;
}

export function codeField(label = strings.signIn.code) {
  return field({ name: "code", label, autocomplete: "one-time-code", inputmode: "numeric",
                 maxlength: 6 });
}
