// The first screen depends on the saved user: the check is asked before anything else runs.
// The entry script holds only that (the check and the bridge); React, the frame and the first
// screens are chunks of their own that the entry loads at once. So the check goes out as soon as
// the small entry is read, instead of after the whole first-screen code has been parsed, and
// its round trip overlaps the loading of the rest.
import "./frame/earlyStart";
import "./styles.css";

void Promise.all([import("react"), import("react-dom/client"), import("./frame/App")]).then(
  ([{ StrictMode, createElement }, { createRoot }, { App }]) => {
    createRoot(document.getElementById("root") as HTMLElement).render(
      createElement(StrictMode, null, createElement(App)),
    );
  },
);
