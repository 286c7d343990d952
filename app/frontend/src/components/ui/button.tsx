import { Slot } from "@radix-ui/react-slot";
import type { ComponentProps, MouseEvent } from "react";

export type ButtonProps = ComponentProps<"button"> & {
  variant?: "default" | "outline" | "ghost" | "secondary";
  size?: "default" | "sm" | "icon";
  asChild?: boolean;
};

/**
 * A disabled button is marked, not disabled: the browser takes focus away from a disabled
 * element, and a button pressed from the keyboard that waits for its work would leave the user
 * at the top of the page.
 */
export function Button({ className, variant, size, asChild = false, type, disabled, onClick, ...props }: ButtonProps) {
  const Comp = asChild ? Slot : "button";
  const click = disabled ? (event: MouseEvent<HTMLButtonElement>) => event.preventDefault() : onClick;
  return (
    <Comp
      data-variant={variant ?? "default"}
      className={classes("button", `button-${variant ?? "default"}`, `button-size-${size ?? "default"}`, className)}
      {...(asChild ? {} : { type: type ?? "button" })}
      aria-disabled={disabled || undefined}
      onClick={click}
      {...props}
    />
  );
}

/** Class names joined with spaces, empty ones left out. */
export function classes(...names: (string | false | null | undefined)[]): string {
  return names.filter(Boolean).join(" ");
}
