import { logoDataUrl } from "../logo";

/** Same markup as the splash in index.html, shown again while the page loader runs. */
export function Splash() {
  return (
    <main className="splash-screen" aria-label="Loading Tesselwick">
      <div className="splash-brand">
        <img className="splash-logo" src={logoDataUrl} alt="Tesselwick logo" width={44} height={44} />
        <div className="splash-wordmark">
          <h1>Tesselwick</h1>
          <p>Starting your desktop connector</p>
        </div>
      </div>
      <div className="splash-progress" role="status" aria-label="Opening Tesselwick">
        <span />
        <span />
        <span />
      </div>
    </main>
  );
}
