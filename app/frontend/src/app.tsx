import { StrictMode } from "react";
import { createRoot } from "react-dom/client";
import { createBrowserRouter, RouterProvider } from "react-router";
import { startBridge } from "./data/commands";
import { themeStore } from "./data/theme";
import { routes } from "./routes";


/** Starts the page: nothing in the modules below runs before this is called. */
export function startApp(container: HTMLElement): void {
  startBridge();
  // The saved appearance applies before the first paint of the app.
  themeStore();
  const router = createBrowserRouter(routes, { basename: "/" });
  createRoot(container).render(
    <StrictMode>
      <RouterProvider router={router} />
    </StrictMode>,
  );
}
