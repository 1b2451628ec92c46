// node check.mjs [--version=VERSION] FILE...
// Checks each manifest file: every document against its kind's Kubernetes
// API schema, and its Deployment, Service and PodDisruptionBudget against the
// health server's rules, with the image of VERSION (by default the one
// project() sets in the top CMakeLists.txt). Prints one line per fault on
// standard error and exits 1 when there is any.
import { readFileSync, realpathSync } from "node:fs";
import { pathToFileURL } from "node:url";
import { isAlias, parseAllDocuments, visit } from "yaml";

import { budgetFaults, deploymentFaults, serviceFaults } from "./rules.mjs";
import { schemaFaults } from "./schema.mjs";

// projectVersion returns the version project() sets in CMakeLists.txt.
export function projectVersion() {
    const text = readFileSync(new URL("../../CMakeLists.txt", import.meta.url), "utf8");
    const m = /^project\([^)]*\bVERSION\s+([0-9][0-9.]*)/m.exec(text);
    if (!m) {
        throw new Error("CMakeLists.txt: project() sets no VERSION");
    }
    return m[1];
}

// parse returns the objects of a manifest's text, or its YAML faults.
function parse(text) {
    const faults = [];
    const objects = [];
    for (const doc of parseAllDocuments(text)) {
        for (const err of [...doc.errors, ...doc.warnings]) {
            faults.push(`YAML: ${err.message.split("\n")[0]}`);
        }
        // A tool that reads the manifest and writes it back (kubectl, kustomize,
        // helm) gives each use of an anchor its value or drops the anchor:
        // every value is written out where it is used.
        let aliased = false;
        visit(doc, { Node: (_, node) => void (aliased ||= isAlias(node) || Boolean(node.anchor)) });
        if (aliased) {
            faults.push("YAML: an anchor or alias; write each value where it is used");
        }
        const obj = doc.toJS();
        if (obj !== null && obj !== undefined) {
            objects.push(obj);
        }
    }
    return { faults, objects };
}

const kinds = ["Deployment", "Service", "PodDisruptionBudget"];

// manifestFaults returns the faults of one manifest's text.
export async function manifestFaults(text, version) {
    const { faults, objects } = parse(text);
    if (faults.length) {
        return faults;
    }
    const valid = [];
    for (const obj of objects) {
        const name = `${obj?.kind ?? "?"} ${obj?.metadata?.name ?? "?"}`;
        const schema = await schemaFaults(obj);
        faults.push(...schema.map((f) => `${name}: ${f}`));
        if (!schema.length) {
            valid.push(obj);
        }
    }
    const found = Object.fromEntries(kinds.map((k) => [k, objects.filter((o) => o?.kind === k)]));
    for (const k of kinds) {
        if (found[k].length !== 1) {
            faults.push(`wanted exactly one ${k}, found ${found[k].length}`);
        }
    }
    // The rules read objects that have passed the schema check.
    const [d, s, b] = kinds.map((k) => (found[k].length === 1 && valid.includes(found[k][0]) ? found[k][0] : null));
    if (!d) {
        return faults;
    }
    const pods = deploymentFaults(d, version);
    const named = (o, list) => list.map((f) => `${o.kind} ${o.metadata?.name ?? "?"}: ${f}`);
    faults.push(...named(d, pods.faults));
    if (s) {
        faults.push(...named(s, serviceFaults(s, pods)));
    }
    if (b) {
        faults.push(...named(b, budgetFaults(b, pods)));
    }
    return faults;
}

async function main(args) {
    const option = args.find((a) => a.startsWith("--version="));
    const files = args.filter((a) => a !== option);
    if (!files.length || files.some((f) => f.startsWith("-"))) {
        console.error("usage: node check.mjs [--version=VERSION] FILE...");
        process.exitCode = 2;
        return;
    }
    const version = option ? option.slice("--version=".length) : projectVersion();
    let failed = false;
    for (const file of files) {
        const faults = await manifestFaults(readFileSync(file, "utf8"), version);
        for (const f of faults) {
            console.error(`${file}: ${f}`);
        }
        failed ||= faults.length > 0;
        if (!faults.length) {
            console.log(`${file}: conforms to the Kubernetes API schema and the deployment rules (image ${version})`);
        }
    }
    process.exitCode = failed ? 1 : 0;
}

if (process.argv[1] && import.meta.url === pathToFileURL(realpathSync(process.argv[1])).href) {
    await main(process.argv.slice(2));
}
