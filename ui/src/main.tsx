import { StrictMode } from "react";
import { createRoot } from "react-dom/client";
import { App } from "./frame/App";
import { startSavedUserCheck } from "./signin/savedUserCheck";
import "./styles.css";

// The first screen depends on the saved user: ask before the first render, not after it.
startSavedUserCheck();

createRoot(document.getElementById("root") as HTMLElement).render(
  <StrictMode>
    <App />
  </StrictMode>,
);
