/** The text a failure line shows: an error object's message, or a command's plain text. */
export function failureText(failure: unknown): string {
  if (failure == null) return "";
  if (typeof failure === "string") return failure;
  if (failure instanceof Error) return failure.message;
  if (typeof failure === "object" && typeof (failure as { message?: unknown }).message === "string") {
    return (failure as { message: string }).message;
  }
  return "";
}
