import type { RouteObject } from "react-router";
import { Splash } from "./components/splash";
import { ErrorView, RootLayout } from "./routes/root";

export const routes: RouteObject[] = [
  {
    id: "root",
    Component: RootLayout,
    ErrorBoundary: ErrorView,
    HydrateFallback: Splash,
    children: [
      { id: "home", index: true, lazy: () => import("./routes/home") },
      { id: "not-found", path: "*", lazy: () => import("./routes/not-found") },
    ],
  },
];
