// Every text the portal shows, so that a translation is this one file.
export const strings = {
  title: "Havrel",
  placeholder: "The account portal is on its way.",
};
