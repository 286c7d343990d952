import * as CheckboxPrimitive from "@radix-ui/react-checkbox";
import { CheckIcon } from "lucide-react";
import type { ComponentProps } from "react";
import { classes } from "./button";

/** `pending`: a change is in flight; the box keeps its focus and ignores presses meanwhile. */
export function Checkbox({ className, pending, onCheckedChange, ...props }: ComponentProps<typeof CheckboxPrimitive.Root> & { pending?: boolean }) {
  return (
    <CheckboxPrimitive.Root
      className={classes("checkbox", className)}
      aria-disabled={pending || undefined}
      onCheckedChange={pending ? undefined : onCheckedChange}
      {...props}
    >
      <CheckboxPrimitive.Indicator className="checkbox-indicator">
        <CheckIcon className="checkbox-mark" aria-hidden="true" />
      </CheckboxPrimitive.Indicator>
    </CheckboxPrimitive.Root>
  );
}
