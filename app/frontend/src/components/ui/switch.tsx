import * as SwitchPrimitive from "@radix-ui/react-switch";
import type { ComponentProps } from "react";
import { classes } from "./button";

/** `pending`: a change is in flight; the switch keeps its focus and ignores presses meanwhile. */
export function Switch({ className, pending, onCheckedChange, ...props }: ComponentProps<typeof SwitchPrimitive.Root> & { pending?: boolean }) {
  return (
    <SwitchPrimitive.Root
      className={classes("switch", className)}
      aria-disabled={pending || undefined}
      onCheckedChange={pending ? undefined : onCheckedChange}
      {...props}
    >
      <SwitchPrimitive.Thumb className="switch-thumb" />
    </SwitchPrimitive.Root>
  );
}
