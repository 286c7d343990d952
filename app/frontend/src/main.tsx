import "./app.css";
import { startApp } from "./app";

startApp(document.getElementById("root")!);
