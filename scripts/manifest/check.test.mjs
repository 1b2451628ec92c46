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
import { parseAllDocuments, stringify } from "yaml";

import { projectVersion } from "./check.mjs";

const here = fileURLToPath(new URL(".", import.meta.url));
const manifest = join(here, "../../deploy/kubernetes.yaml");
const text = readFileSync(manifest, "utf8");
const version = projectVersion();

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

// A copy of the manifest is its list of objects; these reach into it.
const deployment = (docs) => docs.find((o) => o.kind === "Deployment");
const service = (docs) => docs.find((o) => o.kind === "Service");
const budget = (docs) => docs.find((o) => o.kind === "PodDisruptionBudget");
const pod = (docs) => deployment(docs).spec.template.spec;
const server = (docs) => pod(docs).containers[0];
const rename = (o, from, to) => {
    o[to] = o[from];
    delete o[from];
};
const drop = (docs, kind) => docs.splice(docs.findIndex((o) => o.kind === kind), 1);
const memory = (docs, request, limit) => {
    server(docs).resources.requests.memory = request;
    server(docs).resources.limits.memory = limit;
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
    ["pauseFieldName", (d) => rename(server(d).lifecycle.preStop.sleep, "seconds", "second"),
        "lifecycle.preStop.sleep.second: unknown field"],
    ["spreadFieldName", (d) => rename(pod(d).topologySpreadConstraints[0], "nodeTaintsPolicy", "nodeTaintPolicy"),
        "topologySpreadConstraints[0].nodeTaintPolicy: unknown field"],
    ["serviceFieldName", (d) => rename(service(d).spec.ports[0], "targetPort", "targetport"),
        "Service health-server: spec.ports[0].targetport: unknown field"],
    ["budgetFieldName", (d) => rename(budget(d).spec, "unhealthyPodEvictionPolicy", "unhealthyPodEvictionPolicies"),
        "PodDisruptionBudget health-server: spec.unhealthyPodEvictionPolicies: unknown field"],
    ["topFieldName", (d) => rename(deployment(d), "metadata", "metdata"), "metdata: unknown field"],
    ["unknownKind", (d) => (deployment(d).kind = "Deploymnt"), "unknown kind Deploymnt in apiVersion apps/v1"],
    // Values of the wrong type or form.
    ["replicasText", (d) => (deployment(d).spec.replicas = "2"), "spec.replicas: must be integer"],
    ["portText", (d) => (server(d).ports[0].containerPort = "8080"), "ports[0].containerPort: must be integer"],
    ["graceText", (d) => (pod(d).terminationGracePeriodSeconds = "15"), "terminationGracePeriodSeconds: must be integer"],
    ["pauseText", (d) => (server(d).lifecycle.preStop.sleep.seconds = "5"), "sleep.seconds: must be integer"],
    ["dropNotList", (d) => (server(d).securityContext.capabilities.drop = "ALL"), "capabilities.drop: must be array"],
    ["nonRootText", (d) => (server(d).securityContext.runAsNonRoot = "true"), "runAsNonRoot: must be boolean"],
    ["memoryForm", (d) => (server(d).resources.limits.memory = "16 MiB"), "limits.memory: must match"],
    ["skewText", (d) => (pod(d).topologySpreadConstraints[0].maxSkew = "1"), "maxSkew: must be integer"],
    // The release's image.
    ["imageLatest", (d) => (server(d).image = "health-server:latest"), `wanted image health-server:${version}`],
    ["imageOtherVersion", (d) => (server(d).image = "health-server:0.9.0"), `wanted image health-server:${version}`],
    ["imageNoTag", (d) => (server(d).image = "health-server"), `wanted image health-server:${version}`],
    ["imageOtherName", (d) => (server(d).image = `registry.example/other:${version}`), `wanted image health-server:${version}`],
    ["imageInRegistry", (d) => (server(d).image = `registry.example:5000/team/health-server:${version}`), null],
    ["imageByDigest", (d) => (server(d).image = `health-server:${version}@sha256:${"ab".repeat(32)}`), null],
    ["pullNever", (d) => (server(d).imagePullPolicy = "Never"), "wanted an imagePullPolicy other than Never"],
    // The pause, the drain and the grace period.
    ["noPause", (d) => delete server(d).lifecycle, "wanted lifecycle.preStop.sleep of 1 s or more"],
    ["pauseByExec", (d) => (server(d).lifecycle.preStop = { exec: { command: ["/probe"] } }),
        "wanted lifecycle.preStop.sleep of 1 s or more"],
    ["graceShort", (d) => (pod(d).terminationGracePeriodSeconds = 10), "terminationGracePeriodSeconds of 11 or more"],
    ["graceShortOfLongerPause", (d) => (server(d).lifecycle.preStop.sleep.seconds = 10),
        "terminationGracePeriodSeconds of 16 or more"],
    ["graceDefault", (d) => delete pod(d).terminationGracePeriodSeconds, null],
    ["graceJustEnough", (d) => (pod(d).terminationGracePeriodSeconds = 11), null],
    // Probes on the server's named port.
    ["readinessPath", (d) => (server(d).readinessProbe.httpGet.path = "/healthz"), "readinessProbe: httpGet path /health"],
    ["livenessOtherPort", (d) => (server(d).livenessProbe.httpGet.port = 9090), "livenessProbe: httpGet on the named port of 8080"],
    ["livenessPortByNumber", (d) => (server(d).livenessProbe.httpGet.port = 8080), "livenessProbe: httpGet on the named port of 8080"],
    ["portUnnamed", (d) => delete server(d).ports[0].name, "wanted containerPort 8080, named"],
    ["probeNoTimeout", (d) => (server(d).readinessProbe.timeoutSeconds = 5), "readinessProbe: timeoutSeconds shorter"],
    ["portEnv", (d) => (server(d).env[0].value = "9090"), "wanted PORT 8080"],
    // Nothing to gain.
    ["rootAllowed", (d) => {
        server(d).securityContext.runAsNonRoot = false;
        pod(d).securityContext.runAsNonRoot = false;
    }, "wanted runAsNonRoot: true"],
    ["nonRootOnPodOnly", (d) => delete server(d).securityContext.runAsNonRoot, null],
    ["rootUser", (d) => (server(d).securityContext.runAsUser = 0), "wanted a runAsUser other than 0"],
    ["writableRoot", (d) => (server(d).securityContext.readOnlyRootFilesystem = false), "wanted readOnlyRootFilesystem: true"],
    ["escalation", (d) => (server(d).securityContext.allowPrivilegeEscalation = true), "wanted allowPrivilegeEscalation: false"],
    ["capsKept", (d) => (server(d).securityContext.capabilities.drop = ["NET_RAW"]), "wanted capabilities.drop: [ALL]"],
    // The box the server plans in.
    ["memoryRequestBelowLimit", (d) => memory(d, "8Mi", "16Mi"), "wanted a memory request equal to the limit"],
    ["memoryTooSmall", (d) => memory(d, "4Mi", "4Mi"), "wanted a memory limit of 8Mi or more"],
    ["memoryNoRequest", (d) => delete server(d).resources.requests.memory, "wanted a memory request and limit"],
    ["memorySmallest", (d) => memory(d, "8Mi", "8Mi"), null],
    ["memoryLarge", (d) => memory(d, "1Gi", "1Gi"), null],
    ["memoryInKibibytes", (d) => memory(d, "16384Ki", "16Mi"), null],
    // Replicas, their spread and their budget.
    ["selectorOff", (d) => (deployment(d).spec.selector.matchLabels.app = "other"), "the selector to match"],
    ["oneReplica", (d) => (deployment(d).spec.replicas = 1), "wanted 2 replicas or more"],
    ["cpuLimitTooLow", (d) => (server(d).resources.limits.cpu = "250m"), "wanted a cpu limit of 500m or more"],
    ["cpuLimitInCores", (d) => (server(d).resources.limits.cpu = "2"), null],
    ["spreadMissing", (d) => delete pod(d).topologySpreadConstraints, "a topologySpreadConstraint across kubernetes.io/hostname"],
    ["spreadByZoneOnly", (d) => (pod(d).topologySpreadConstraints[0].topologyKey = "topology.kubernetes.io/zone"),
        "a topologySpreadConstraint across kubernetes.io/hostname"],
    ["spreadOtherPods", (d) => (pod(d).topologySpreadConstraints[0].labelSelector.matchLabels = { app: "other" }),
        "a topologySpreadConstraint across kubernetes.io/hostname"],
    ["spreadLoose", (d) => (pod(d).topologySpreadConstraints[0].maxSkew = 2), "wanted the spread's maxSkew 1"],
    ["spreadAcrossRevisions", (d) => delete pod(d).topologySpreadConstraints[0].matchLabelKeys,
        "wanted the spread counted per revision"],
    ["serviceMissing", (d) => drop(d, "Service"), "wanted exactly one Service, found 0"],
    ["serviceSelectorOff", (d) => (service(d).spec.selector = { app: "other" }),
        "Service health-server: wanted a selector that matches"],
    ["serviceOtherTarget", (d) => (service(d).spec.ports[0].targetPort = 9090), "wanted one port whose targetPort is the pods' port"],
    ["serviceTargetByNumber", (d) => (service(d).spec.ports[0].targetPort = 8080), null],
    ["budgetMissing", (d) => drop(d, "PodDisruptionBudget"), "wanted exactly one PodDisruptionBudget, found 0"],
    ["budgetSelectorOff", (d) => (budget(d).spec.selector.matchLabels = { app: "other" }),
        "PodDisruptionBudget health-server: wanted a selector that matches"],
    ["budgetBlocksDrains", (d) => (budget(d).spec.maxUnavailable = 0), "lets a drain evict at least one pod of 2"],
    ["budgetAllowsAll", (d) => (budget(d).spec.maxUnavailable = 2), "lets a drain evict at least one pod of 2 and keeps one"],
    ["budgetMinAvailableAll", (d) => {
        delete budget(d).spec.maxUnavailable;
        budget(d).spec.minAvailable = 2;
    }, "lets a drain evict at least one pod of 2"],
    ["budgetMinAvailableOne", (d) => {
        delete budget(d).spec.maxUnavailable;
        budget(d).spec.minAvailable = 1;
    }, null],
    ["budgetBoth", (d) => (budget(d).spec.minAvailable = 1), "wanted one of minAvailable and maxUnavailable"],
];

test("the committed manifest passes, with the image of the version in CMakeLists.txt", () => {
    const r = run(manifest);
    assert.equal(r.status, 0, r.stderr);
    assert.ok(r.stdout.includes(`(image ${version})`), r.stdout);
});

test("another version wants another image", () => {
    const r = run("--version=9.9.9", manifest);
    assert.equal(r.status, 1, r.stderr);
    assert.ok(r.stderr.includes("wanted image health-server:9.9.9"), r.stderr);
});

test("broken copies fail with their fault", async (t) => {
    await checkCopies(t, cases.map(([name, breakIt, want]) => {
        const docs = parseAllDocuments(text).map((doc) => doc.toJS());
        breakIt(docs);
        return [name, docs.map((o) => stringify(o)).join("---\n"), want];
    }));
});

test("YAML faults fail before the schema", async (t) => {
    await checkCopies(t, [
        ["duplicateKey", text.replace("replicas: 2", "replicas: 2\n  replicas: 3"), "YAML: Map keys must be unique"],
        ["memoryByAlias",
            text.replace(/memory: 16Mi\n(\s+)limits:/, "memory: &memory 16Mi\n$1limits:").replace(/(limits:[\s\S]*?memory: )16Mi/, "$1*memory"),
            "YAML: an anchor or alias"],
        ["noObjects", "apiVersion: v1\nkind: ConfigMap\nmetadata:\n  name: x\n", "exactly one Deployment, found 0"],
        ["twoOfEach", `${text}\n---\n${text}`, "exactly one Deployment, found 2"],
    ]);
});
