// Forgotten password: ask for a token by mail, then trade it and a new password for a session.
import { newPasswordProblem, post } from "../api.js";
import { field, form, h, link, stepper } from "../dom.js";
import { strings } from "../strings.js";

const t = strings.reset;

export function resetView({ navigate }) {
  const { root, show } = stepper();
  const back = () => h("p", { class: "links" }, link("/signin", t.backToSignIn, navigate));

  const requestStep = (email = "") => {
    const address = field({ name: "email", label: t.email, type: "email", autocomplete: "email",
                            value: email });
    const f = form({
      fields: [address],
      submitLabel: t.send,
      errorFields: { email_required: "email", invalid_email: "email", read_only_account: "email" },
      submit: async (v) => {
        const res = await post("/api/auth/password/reset", { email: v.email });
        return res.ok ? tokenStep(v.email) : res;
      },
    });
    show(h("h1", { tabindex: "-1", text: t.title }), h("p", { text: t.intro }), f, back());
  };

  const tokenStep = (email) => {
    const token = field({ name: "token", label: t.token, autocomplete: "off" });
    const password = field({ name: "password", label: t.password, type: "password",
                             autocomplete: "new-password", hint: t.passwordHint });
    const f = form({
      fields: [token, password],
      submitLabel: t.submit,
      errorFields: { invalid_token: "token", password_too_short: "password",
                     password_too_long: "password", read_only_account: "token" },
      submit: async (v) => {
        const problem = newPasswordProblem(v.password);
        if (problem) return problem;
        const res = await post("/api/auth/password/reset/confirm",
                               { token: v.token, password: v.password });
        return res.ok ? navigate("/account", { replace: true }) : res;
      },
    });
    show(h("h1", { tabindex: "-1", text: t.tokenTitle }),
      h("p", { text: t.tokenSent(email) }),
      f,
      h("p", { class: "links" },
        h("button", { type: "button", class: "linkish", text: t.otherAddress,
                      onclick: () => requestStep(email) })),
      back());
  };

  requestStep();
  return root;
}
