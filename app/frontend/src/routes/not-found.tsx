import { ArrowLeft } from "lucide-react";
import { Link } from "react-router";
import { Button } from "../components/ui/button";

export function Component() {
  return (
    <div className="route-state-page">
      <main className="route-state">
        <span className="route-state-code">404</span>
        <div className="route-state-copy">
          <h1 className="route-state-title">View not found</h1>
          <p className="route-state-line">This desktop view does not exist.</p>
        </div>
        <Button asChild variant="outline" size="sm">
          <Link to="/">
            <ArrowLeft aria-hidden="true" />
            Back to Tesselwick
          </Link>
        </Button>
      </main>
    </div>
  );
}
