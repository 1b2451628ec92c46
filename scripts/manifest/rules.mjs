// The health server's own rules for its manifest, beyond the schema: one
// Deployment, one Service and one PodDisruptionBudget that belong together;
// the image of the release; a pause before the drain that the grace period
// covers; probes on the named port; a non-root container on a read-only root
// with nothing to gain; a memory request equal to a limit the server can plan
// in; replicas spread across nodes, and drained one at a time.

const port = 8080;
const drainSeconds = 5;
const marginSeconds = 1;
const mebibyte = 1024 * 1024;
// The smallest box the server plans for.
const minMemoryLimit = 8 * mebibyte;
const minReplicas = 2;
// The least CPU quota under which the box floods (scripts/check-box) keep
// every fresh probe answered within 250 ms: 250m does not, 500m does.
const minCpuLimit = 0.5;

// bytesOf reads a memory quantity such as "16Mi"; NaN when it cannot.
function bytesOf(quantity) {
    const m = /^(\d+)(Ki|Mi|Gi|k|M|G)?$/.exec(String(quantity));
    const unit = { Ki: 1024, Mi: mebibyte, Gi: 1024 * mebibyte, k: 1e3, M: 1e6, G: 1e9 };
    return m ? Number(m[1]) * (unit[m[2]] ?? 1) : NaN;
}

// selects tells whether matchLabels picks pods with labels; an empty
// selector picks nothing here, where it would pick every pod.
// coresOf reads a CPU quantity such as "500m" or "1"; NaN when it cannot.
function coresOf(quantity) {
    const m = /^(\d+(?:\.\d+)?)(m)?$/.exec(String(quantity));
    return m ? Number(m[1]) / (m[2] ? 1000 : 1) : NaN;
}

function selects(matchLabels, labels) {
    const entries = Object.entries(matchLabels ?? {});
    return entries.length > 0 && entries.every(([k, v]) => labels[k] === v);
}

function imageRules(c, version, want) {
    const image = String(c.image ?? "");
    const tagged = new RegExp(`^([^/\\s]+/)*health-server:${version.replace(/\./g, "\\.")}(@sha256:[0-9a-f]{64})?$`);
    want(tagged.test(image), `image health-server:${version}, the release's version, not ${image || "none"}`);
    want(c.imagePullPolicy !== "Never", "an imagePullPolicy other than Never");
}

function stopRules(pod, c, want) {
    const grace = pod.terminationGracePeriodSeconds ?? 30;
    const pause = c.lifecycle?.preStop?.sleep?.seconds;
    want(Number.isInteger(pause) && pause >= 1, "lifecycle.preStop.sleep of 1 s or more, a pause before the drain");
    const least = (Number.isInteger(pause) ? pause : 0) + drainSeconds + marginSeconds;
    want(grace >= least, `terminationGracePeriodSeconds of ${least} or more (pause + ${drainSeconds} s drain + ${marginSeconds} s), not ${grace}`);
}

function securityRules(pod, c, want) {
    const podSec = pod.securityContext ?? {};
    const sec = c.securityContext ?? {};
    const runAs = (key) => sec[key] ?? podSec[key];
    want(runAs("runAsNonRoot") === true, "runAsNonRoot: true");
    want(runAs("runAsUser") !== 0, "a runAsUser other than 0");
    want(sec.readOnlyRootFilesystem === true, "readOnlyRootFilesystem: true");
    want(sec.allowPrivilegeEscalation === false, "allowPrivilegeEscalation: false");
    want(sec.privileged !== true, "privileged unset or false");
    want((sec.capabilities?.drop ?? []).includes("ALL"), "capabilities.drop: [ALL]");
    want(!(sec.capabilities?.add ?? []).length, "no capabilities added");
}

// portRules returns the name of the server's port, for the Service.
function portRules(c, want) {
    const env = Object.fromEntries((c.env ?? []).map((e) => [e.name, e.value]));
    want((env.PORT ?? String(port)) === String(port), `PORT ${port}`);
    const served = (c.ports ?? []).find((p) => p.containerPort === port);
    want(served?.name, `containerPort ${port}, named`);
    for (const name of ["livenessProbe", "readinessProbe"]) {
        const probe = c[name] ?? {};
        const get = probe.httpGet ?? {};
        want(get.path === "/health", `${name}: httpGet path /health`);
        want(served?.name && get.port === served.name, `${name}: httpGet on the named port of ${port}`);
        const timeout = probe.timeoutSeconds ?? 1;
        want(timeout < (probe.periodSeconds ?? 10), `${name}: timeoutSeconds shorter than periodSeconds`);
    }
    return served?.name;
}

function resourceRules(c, want) {
    const req = c.resources?.requests ?? {};
    const lim = c.resources?.limits ?? {};
    want("cpu" in req && "cpu" in lim, "a cpu request and limit");
    want(coresOf(lim.cpu) >= minCpuLimit, `a cpu limit of 500m or more, not ${lim.cpu}`);
    want("memory" in req && "memory" in lim, "a memory request and limit");
    const [r, l] = [bytesOf(req.memory), bytesOf(lim.memory)];
    want(r === l, `a memory request equal to the limit (${req.memory} and ${lim.memory})`);
    want(l >= minMemoryLimit, `a memory limit of 8Mi or more, not ${lim.memory}`);
}

function spreadRules(pod, labels, want) {
    const spread = (pod.topologySpreadConstraints ?? []).find(
        (t) => t.topologyKey === "kubernetes.io/hostname" && selects(t.labelSelector?.matchLabels, labels));
    want(spread, "a topologySpreadConstraint across kubernetes.io/hostname that selects the pods");
    want(!spread || spread.maxSkew === 1, "the spread's maxSkew 1");
    want(!spread || (spread.matchLabelKeys ?? []).includes("pod-template-hash"),
        "the spread counted per revision (matchLabelKeys: [pod-template-hash])");
}

// deploymentFaults returns what the Deployment d wants, one text each; none
// when it keeps every rule. d has passed the schema check. It also returns
// the pods' labels and the name of their port, for the other objects.
export function deploymentFaults(d, version) {
    const faults = [];
    const want = (ok, what) => ok || faults.push(`wanted ${what}`);
    const template = d.spec?.template ?? {};
    const labels = template.metadata?.labels ?? {};
    want(selects(d.spec?.selector?.matchLabels, labels), "the selector to match the pod's labels");
    want((d.spec?.replicas ?? 1) >= minReplicas, `${minReplicas} replicas or more`);
    const pod = template.spec ?? {};
    want(pod.containers?.length === 1, "exactly one container");
    const c = pod.containers?.[0] ?? {};
    imageRules(c, version, want);
    stopRules(pod, c, want);
    securityRules(pod, c, want);
    const portName = portRules(c, want);
    resourceRules(c, want);
    spreadRules(pod, labels, want);
    return { faults, labels, portName, replicas: d.spec?.replicas ?? 1 };
}

// serviceFaults: the Service sends to the Deployment's pods, on their port.
export function serviceFaults(s, pods) {
    const faults = [];
    const want = (ok, what) => ok || faults.push(`wanted ${what}`);
    want(selects(s.spec?.selector, pods.labels), "a selector that matches the Deployment's pods");
    const target = (s.spec?.ports ?? []).map((p) => p.targetPort ?? p.port);
    want(target.length === 1 && (target[0] === pods.portName || target[0] === port),
        `one port whose targetPort is the pods' port (${pods.portName ?? port})`);
    return faults;
}

// budgetFaults: the PodDisruptionBudget covers the pods, lets a drain evict
// one at a time, and never lets it evict them all.
export function budgetFaults(b, pods) {
    const faults = [];
    const want = (ok, what) => ok || faults.push(`wanted ${what}`);
    want(selects(b.spec?.selector?.matchLabels, pods.labels), "a selector that matches the Deployment's pods");
    const { minAvailable: min, maxUnavailable: max } = b.spec ?? {};
    want((min === undefined) !== (max === undefined), "one of minAvailable and maxUnavailable");
    const may = max !== undefined ? max : pods.replicas - min;
    want(Number.isInteger(may) && may >= 1 && may < pods.replicas,
        `a budget, as a number, that lets a drain evict at least one pod of ${pods.replicas} and keeps one`);
    return faults;
}
