import "@testing-library/jest-dom/vitest";
import { cleanup } from "@testing-library/react";
import { afterEach } from "vitest";

afterEach(() => {
  cleanup();
  window.localStorage.clear();
  delete window.kelvo;
  document.documentElement.removeAttribute("data-theme");
  document.documentElement.removeAttribute("data-platform");
  document.documentElement.setAttribute("lang", "en");
});
