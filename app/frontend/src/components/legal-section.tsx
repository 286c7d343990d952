import { useQuery } from "@tanstack/react-query";
import { ExternalLink } from "lucide-react";
import { useId } from "react";
import { openExternal } from "../data/commands";
import { siteAddress } from "../data/mode";
import { queries } from "../data/services";
import { Button } from "./ui/button";

export function LegalSection(props: { initialData: string }) {
  const headingId = useId();
  const version = useQuery({ ...queries.appVersion, initialData: props.initialData });
  return (
    <section className="legal-status" aria-labelledby={headingId}>
      <div className="section-heading-row">
        <h3 id={headingId} className="section-heading">
          Legal
        </h3>
        <span className="app-item-description">Version {version.data}</span>
      </div>
      <nav className="legal-links" aria-label="Legal links">
        <Button variant="ghost" size="sm" className="legal-link" onClick={() => openExternal(`${siteAddress}/privacy`)}>
          Privacy Policy
          <ExternalLink aria-hidden="true" />
        </Button>
        <Button variant="ghost" size="sm" className="legal-link" onClick={() => openExternal(`${siteAddress}/terms`)}>
          Terms of Service
          <ExternalLink aria-hidden="true" />
        </Button>
      </nav>
    </section>
  );
}
