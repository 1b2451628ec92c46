// Checks one Kubernetes object against the API's schema as kubernetes-models
// compiles it: types, formats, enums, required fields, and, as the API server
// does under strict field validation, field names the schema does not know.

// modelOf returns the kubernetes-models class for apiVersion and kind, or
// undefined when the library has none.
async function modelOf(apiVersion, kind) {
    if (typeof apiVersion !== "string" || typeof kind !== "string" || !/^[\w./-]+$/.test(apiVersion)) {
        return undefined;
    }
    try {
        const models = await import(`kubernetes-models/${apiVersion}`);
        return models[kind];
    } catch {
        return undefined;
    }
}

// The compiled validators read exactly the properties their schema names,
// and every key of a map; a key that no validator read is not in the schema.
// watch returns a view of obj that records, per object, the keys read.
function watch(obj, reads) {
    const views = new WeakMap();
    const view = (o) => {
        if (o === null || typeof o !== "object") {
            return o;
        }
        if (!views.has(o)) {
            reads.set(o, new Set());
            views.set(o, new Proxy(o, {
                get(target, key) {
                    reads.get(target).add(key);
                    return view(Reflect.get(target, key));
                },
            }));
        }
        return views.get(o);
    };
    return view(obj);
}

// unknownFields lists the paths of keys in obj that the validator never read.
function unknownFields(obj, reads, path, out) {
    if (obj === null || typeof obj !== "object") {
        return out;
    }
    const read = reads.get(obj) ?? new Set();
    for (const [key, value] of Object.entries(obj)) {
        const at = Array.isArray(obj) ? `${path}[${key}]` : `${path}.${key}`;
        if (!Array.isArray(obj) && !read.has(key)) {
            out.push(`${at.slice(1)}: unknown field`);
            continue;
        }
        unknownFields(value, reads, at, out);
    }
    return out;
}

// schemaFaults returns one text per way obj departs from its kind's schema;
// none when it conforms.
export async function schemaFaults(obj) {
    if (obj === null || typeof obj !== "object" || Array.isArray(obj)) {
        return ["a document that is not an object"];
    }
    const Model = await modelOf(obj.apiVersion, obj.kind);
    if (!Model) {
        return [`unknown kind ${obj.kind} in apiVersion ${obj.apiVersion}`];
    }
    const model = new Model(obj);
    const reads = new Map();
    const faults = [];
    try {
        model.validate.call(watch(model, reads));
    } catch (err) {
        faults.push(...String(err.message).split(/,\s*(?=data[/ ])/).map(dotted));
    }
    return faults.concat(unknownFields(model, reads, "", []));
}

// dotted turns the validator's "data/spec/ports/0/port must be integer" into
// "spec.ports[0].port: must be integer", as the unknown fields are named.
function dotted(message) {
    const m = /^data(\S*) (.*)$/s.exec(message);
    if (!m) {
        return message;
    }
    const path = m[1].replace(/\/(\d+)(?=\/|$)/g, "[$1]").replace(/\//g, ".").slice(1);
    return `${path || "(the object)"}: ${m[2]}`;
}
