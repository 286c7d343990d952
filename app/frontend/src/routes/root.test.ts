import { UNSAFE_ErrorResponseImpl as ErrorResponse } from "react-router";
import { expect, test } from "vitest";
import { errorViewTexts } from "./root";

test.each<[string, unknown, { title: string; line: string }]>([
  ["a 404 route answer", new ErrorResponse(404, "Not Found", null), { title: "View not found", line: "This view is not available." }],
  ["another route answer", new ErrorResponse(500, "Server Error", null), { title: "Something went wrong", line: "Tesselwick could not open this view." }],
  ["an error object", new Error("The page could not load."), { title: "Something went wrong", line: "The page could not load." }],
  ["a command's plain text", "Command get_connection_enabled not found", { title: "Something went wrong", line: "Tesselwick could not open this view." }],
  ["nothing at all", undefined, { title: "Something went wrong", line: "Tesselwick could not open this view." }],
])("%s", (_name, failure, texts) => {
  expect(errorViewTexts(failure)).toEqual(texts);
});
