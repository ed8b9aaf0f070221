// Placeholder: proves the server serves the page, a module and the module it imports from the
// versioned asset folder. The portal's views replace it.
import { strings } from "./strings.js";

const main = document.getElementById("app");
const heading = document.createElement("h1");
heading.textContent = strings.title;
const note = document.createElement("p");
note.textContent = strings.placeholder;
main.replaceChildren(heading, note);
