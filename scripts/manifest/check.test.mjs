// node --test check.test.mjs
// Runs check.mjs, as a user would, on deploy/kubernetes.yaml and on broken
// copies of it: each copy must fail with the fault it was broken for, and the
// copies that keep every rule must pass.
import assert from "node:assert/strict";
import { spawnSync } from "node:child_process";
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { test } from "node:test";
import { fileURLToPath } from "node:url";
import { parse, stringify } from "yaml";

const here = fileURLToPath(new URL(".", import.meta.url));
const manifest = join(here, "../../deploy/kubernetes.yaml");
const text = readFileSync(manifest, "utf8");

function run(...files) {
    return spawnSync(process.execPath, [join(here, "check.mjs"), ...files], { encoding: "utf8", timeout: 60000 });
}

// checkCopies writes each [name, text, want] row to a file, runs check.mjs
// once on all of them and checks, per file, that it reports want, or passes
// when want is null.
async function checkCopies(t, rows) {
    const dir = mkdtempSync(join(tmpdir(), "manifest-"));
    t.after(() => rmSync(dir, { recursive: true, force: true }));
    const files = rows.map(([name, body]) => {
        const file = join(dir, `${name}.yaml`);
        writeFileSync(file, body);
        return file;
    });
    const r = run(...files);
    assert.equal(r.status, 1, r.stderr);
    for (const [i, [name, , want]] of rows.entries()) {
        await t.test(name, () => {
            const faults = r.stderr.split("\n").filter((l) => l.startsWith(`${files[i]}: `));
            if (want === null) {
                assert.deepEqual(faults, []);
                assert.ok(r.stdout.includes(`${files[i]}: conforms`), r.stdout);
            } else {
                assert.ok(faults.some((l) => l.includes(want)), `wanted "${want}" in:\n${faults.join("\n")}`);
            }
        });
    }
}

const pod = (d) => d.spec.template.spec;
const server = (d) => pod(d).containers[0];
const rename = (o, from, to) => {
    o[to] = o[from];
    delete o[from];
};

// Each row breaks a copy of the manifest; want is part of the fault it must
// report, or null for a copy that must still pass.
const cases = [
    // Field names the API does not know.
    ["podFieldName", (d) => rename(pod(d), "terminationGracePeriodSeconds", "terminationGracePeriodSecond"),
        "spec.template.spec.terminationGracePeriodSecond: unknown field"],
    ["portFieldCase", (d) => rename(server(d).ports[0], "containerPort", "containerport"),
        "ports[0].containerport: unknown field"],
    ["securityFieldCase", (d) => rename(server(d).securityContext, "readOnlyRootFilesystem", "readOnlyRootFileSystem"),
        "securityContext.readOnlyRootFileSystem: unknown field"],
    ["probeFieldName", (d) => rename(server(d).livenessProbe.httpGet, "path", "paht"),
        "livenessProbe.httpGet.paht: unknown field"],
    ["topFieldName", (d) => rename(d, "metadata", "metdata"), "metdata: unknown field"],
    ["unknownKind", (d) => (d.kind = "Deploymnt"), "unknown kind Deploymnt in apiVersion apps/v1"],
    // Values of the wrong type or form.
    ["replicasText", (d) => (d.spec.replicas = "2"), "spec.replicas: must be integer"],
    ["portText", (d) => (server(d).ports[0].containerPort = "8080"), "ports[0].containerPort: must be integer"],
    ["graceText", (d) => (pod(d).terminationGracePeriodSeconds = "15"), "terminationGracePeriodSeconds: must be integer"],
    ["dropNotList", (d) => (server(d).securityContext.capabilities.drop = "ALL"), "capabilities.drop: must be array"],
    ["nonRootText", (d) => (server(d).securityContext.runAsNonRoot = "true"), "runAsNonRoot: must be boolean"],
    ["memoryForm", (d) => (server(d).resources.limits.memory = "16 MiB"), "limits.memory: must match"],
    // Values the server's drain, probe and image rule out.
    ["graceShort", (d) => (pod(d).terminationGracePeriodSeconds = 5), "terminationGracePeriodSeconds of 6 or more"],
    ["graceDefault", (d) => delete pod(d).terminationGracePeriodSeconds, null],
    ["graceSix", (d) => (pod(d).terminationGracePeriodSeconds = 6), null],
    ["readinessPath", (d) => (server(d).readinessProbe.httpGet.path = "/healthz"), "readinessProbe: httpGet path /health"],
    ["livenessPort", (d) => (server(d).livenessProbe.httpGet.port = 9090), "livenessProbe: httpGet on port 8080"],
    ["probePortByName", (d) => (server(d).livenessProbe.httpGet.port = "http"), null],
    ["probeNoTimeout", (d) => (server(d).readinessProbe.timeoutSeconds = 5), "readinessProbe: timeoutSeconds shorter"],
    ["rootAllowed", (d) => {
        server(d).securityContext.runAsNonRoot = false;
        pod(d).securityContext.runAsNonRoot = false;
    }, "wanted runAsNonRoot: true"],
    ["nonRootOnPodOnly", (d) => delete server(d).securityContext.runAsNonRoot, null],
    ["rootUser", (d) => (server(d).securityContext.runAsUser = 0), "wanted a runAsUser other than 0"],
    ["writableRoot", (d) => (server(d).securityContext.readOnlyRootFilesystem = false), "wanted readOnlyRootFilesystem: true"],
    ["escalation", (d) => (server(d).securityContext.allowPrivilegeEscalation = true), "wanted allowPrivilegeEscalation: false"],
    ["capsKept", (d) => (server(d).securityContext.capabilities.drop = ["NET_RAW"]), "wanted capabilities.drop: [ALL]"],
    ["selectorOff", (d) => (d.spec.selector.matchLabels.app = "other"), "the selector to match"],
    ["memoryHuge", (d) => (server(d).resources.limits.memory = "1Gi"), "memory: 2Mi <= request <= limit <= 64Mi"],
    ["portEnv", (d) => (server(d).env[0].value = "9090"), "wanted PORT 8080"],
];

test("the committed manifest passes", () => {
    const r = run(manifest);
    assert.equal(r.status, 0, r.stderr);
});

test("broken copies fail with their fault", async (t) => {
    await checkCopies(t, cases.map(([name, breakIt, want]) => {
        const d = parse(text);
        breakIt(d);
        return [name, stringify(d), want];
    }));
});

test("YAML faults fail before the schema", async (t) => {
    await checkCopies(t, [
        ["duplicateKey", text.replace("replicas: 2", "replicas: 2\n  replicas: 3"), "YAML: Map keys must be unique"],
        ["noDeployment", "apiVersion: v1\nkind: ConfigMap\nmetadata:\n  name: x\n", "exactly one Deployment, found 0"],
        ["twoDeployments", `${text}\n---\n${text}`, "exactly one Deployment, found 2"],
    ]);
});
