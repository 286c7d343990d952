import { QueryClientProvider } from "@tanstack/react-query";
import { CircleAlert, RotateCw } from "lucide-react";
import { isRouteErrorResponse, Outlet, useRouteError } from "react-router";
import { Button } from "../components/ui/button";
import { TooltipProvider } from "../components/ui/tooltip";
import { queryClient } from "../data/query-client";

export function RootLayout() {
  return (
    <QueryClientProvider client={queryClient}>
      <TooltipProvider>
        <Outlet />
      </TooltipProvider>
    </QueryClientProvider>
  );
}

export function errorViewTexts(error: unknown): { title: string; line: string } {
  if (isRouteErrorResponse(error) && error.status === 404) {
    return { title: "View not found", line: "This view is not available." };
  }
  if (error instanceof Error && error.message) return { title: "Something went wrong", line: error.message };
  return { title: "Something went wrong", line: "Tesselwick could not open this view." };
}

export function ErrorView() {
  const { title, line } = errorViewTexts(useRouteError());
  return (
    <div className="route-state-page">
      <main className="route-state">
        <CircleAlert className="route-state-icon" aria-hidden="true" />
        {/* The message is the alert; the view stays the page's main landmark. */}
        <div className="route-state-copy" role="alert">
          <h1 className="route-state-title">{title}</h1>
          <p className="route-state-line">{line}</p>
        </div>
        <Button variant="outline" size="sm" onClick={() => window.location.reload()}>
          <RotateCw aria-hidden="true" />
          Reload
        </Button>
      </main>
    </div>
  );
}
