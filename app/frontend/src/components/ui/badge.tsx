import type { ComponentProps } from "react";
import { classes } from "./button";

export function Badge({ className, variant, ...props }: ComponentProps<"span"> & { variant?: "default" | "secondary" | "outline" }) {
  return <span data-variant={variant ?? "default"} className={classes("badge", `badge-${variant ?? "default"}`, className)} {...props} />;
}
