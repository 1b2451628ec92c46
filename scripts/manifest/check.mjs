// node check.mjs FILE...
// Checks each manifest file: every document against its kind's Kubernetes
// API schema, and its one Deployment against the health server's rules.
// Prints one line per fault on standard error and exits 1 when there is any.
import { readFileSync, realpathSync } from "node:fs";
import { pathToFileURL } from "node:url";
import { parseAllDocuments } from "yaml";

import { deploymentFaults } from "./rules.mjs";
import { schemaFaults } from "./schema.mjs";

// manifestFaults returns the faults of one manifest's text.
export async function manifestFaults(text) {
    const faults = [];
    const objects = [];
    for (const doc of parseAllDocuments(text)) {
        for (const err of [...doc.errors, ...doc.warnings]) {
            faults.push(`YAML: ${err.message.split("\n")[0]}`);
        }
        const obj = doc.toJS();
        if (obj !== null && obj !== undefined) {
            objects.push(obj);
        }
    }
    if (faults.length) {
        return faults;
    }
    for (const obj of objects) {
        const name = `${obj?.kind ?? "?"} ${obj?.metadata?.name ?? "?"}`;
        const schema = await schemaFaults(obj);
        faults.push(...schema.map((f) => `${name}: ${f}`));
        if (!schema.length && obj.kind === "Deployment") {
            faults.push(...deploymentFaults(obj).map((f) => `${name}: ${f}`));
        }
    }
    const deployments = objects.filter((o) => o?.kind === "Deployment").length;
    if (deployments !== 1) {
        faults.push(`wanted exactly one Deployment, found ${deployments}`);
    }
    return faults;
}

async function main(files) {
    if (!files.length) {
        console.error("usage: node check.mjs FILE...");
        process.exitCode = 2;
        return;
    }
    let failed = false;
    for (const file of files) {
        const faults = await manifestFaults(readFileSync(file, "utf8"));
        for (const f of faults) {
            console.error(`${file}: ${f}`);
        }
        failed ||= faults.length > 0;
        if (!faults.length) {
            console.log(`${file}: conforms to the Kubernetes API schema and the deployment rules`);
        }
    }
    process.exitCode = failed ? 1 : 0;
}

if (process.argv[1] && import.meta.url === pathToFileURL(realpathSync(process.argv[1])).href) {
    await main(process.argv.slice(2));
}
