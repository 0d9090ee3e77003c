// The web manager's page: it reads the cluster through the server's "Key=value" answers,
// draws them as text (never as markup: every name, comment and alert is server text), and
// sends the operations, each after a confirmation, with the header the server's
// cross-site guard asks of its own pages. Every request goes to this page's own origin.
// Views: overview, properties, alerts, log collection, configuration tool; the mobile page
// uses the overview alone, under "/mobile/" (its Digest sign-in is the browser's own).
"use strict";

const page = document.body.dataset;
const BASE = page.base || "/";
const MOBILE = page.mobile === "1";

// ---------------------------------------------------------------- answers

// One answer as lines: values by key, numbered lists, and the "//" comment lines that
// say what failed on the server's side.
function parseAnswer(text) {
  const a = { values: {}, lists: {}, comments: [], text };
  for (const line of text.split("\n")) {
    if (line.startsWith("//")) { a.comments.push(line.slice(2)); continue; }
    const eq = line.indexOf("=");
    if (eq <= 0) continue;
    const key = line.slice(0, eq).trim(), value = line.slice(eq + 1);
    const m = /^([A-Za-z0-9_.]+)\[(\d+)\]$/.exec(key);
    if (m) (a.lists[m[1]] = a.lists[m[1]] || [])[+m[2]] = value;
    else a.values[key] = value.trim();
  }
  a.code = "ErrorCode" in a.values ? parseInt(a.values.ErrorCode, 10) : null;
  return a;
}

// A list value's fields: quoted texts (which may hold commas) and bare numbers.
function fields(value) {
  const out = [];
  const re = /\s*(?:"([^"]*)"|([^,]*))\s*(?:,|$)/y;
  let m;
  while (re.lastIndex < value.length && (m = re.exec(value)) && m[0] !== "")
    out.push(m[1] !== undefined ? m[1] : m[2]);
  return out;
}

function unquote(v) {
  return v && v.length >= 2 && v[0] === '"' && v[v.length - 1] === '"' ? v.slice(1, -1) : (v || "");
}

let credentials = sessionStorage.getItem("moxAuth") || "";

// Every request, reads too, carries the header: the server refuses operations without it
// and it costs nothing on the others.
async function ask(name, params, opts = {}) {
  const q = params ? "?" + Object.entries(params)
    .map(([k, v]) => encodeURIComponent(k) + "=" + encodeURIComponent(v)).join("&") : "";
  const headers = { "X-Requested-With": "XMLHttpRequest" };
  if (credentials && !MOBILE) headers.Authorization = credentials;
  let r;
  try {
    r = await fetch(BASE + name + q, {
      method: opts.body !== undefined ? "POST" : "GET", headers, body: opts.body,
      credentials: "same-origin", cache: "no-store", redirect: "error",
    });
  } catch (e) {
    return { status: 0, answer: parseAnswer(""), error: String(e) };
  }
  const text = opts.blob ? "" : await r.text();
  const out = { status: r.status, answer: parseAnswer(r.status === 200 ? text : "") };
  if (r.status !== 200 && text) out.refusal = refusalText(text);
  if (opts.blob && r.status === 200) out.blob = await r.blob();
  if (r.status === 401 || (r.status === 403 && !opts.quiet403)) needSignIn(r.status);
  return out;
}

// ---------------------------------------------------------------- drawing

function el(tag, props, ...children) {
  const e = document.createElement(tag);
  for (const [k, v] of Object.entries(props || {})) {
    if (k === "text") e.textContent = v;
    else if (k === "class") e.className = v;
    else if (k.startsWith("on")) e.addEventListener(k.slice(2), v);
    else if (k === "data") for (const [dk, dv] of Object.entries(v)) e.dataset[dk] = dv;
    else e.setAttribute(k, v);
  }
  for (const c of children) if (c !== null && c !== undefined)
    e.appendChild(typeof c === "string" ? document.createTextNode(c) : c);
  return e;
}

function clear(node) { while (node.firstChild) node.removeChild(node.firstChild); return node; }

function table(head, rows, id) {
  const t = el("table", id ? { id } : {});
  t.appendChild(el("thead", {}, el("tr", {}, ...head.map(h => el("th", { text: h })))));
  const body = el("tbody");
  for (const r of rows) body.appendChild(r);
  t.appendChild(body);
  return t;
}

function cell(content, props) {
  const td = el("td", props || {});
  for (const c of [].concat(content)) if (c !== null && c !== undefined)
    td.appendChild(typeof c === "string" ? document.createTextNode(c) : c);
  return td;
}

// ---------------------------------------------------------------- state words

const hex = n => "0x" + (n >>> 0).toString(16);
const GROUP_STATES = {
  1: ["online", "online"], 2: ["offline", "offline"], 4: ["error", "error"],
  0x101: ["start failed", "error"], 0x102: ["stop failed", "error"],
  0x10001: ["starting", "pending"], 0x10002: ["stopping", "pending"],
};
const MONITOR_STATES = {
  1: ["normal", "online"], 2: ["stopped", "offline"], 3: ["warning", "warn"],
  10: ["suspended", "suspended"], 0x101: ["error", "error"], 0x102: ["stop failed", "error"],
  0x10001: ["starting", "pending"], 0x10002: ["stopping", "pending"],
};
const SERVER_STATES = {
  1: ["online", "online"], 2: ["offline", "offline"], 10: ["suspended", "suspended"],
  15: ["unused", "offline"], 9: ["unknown", "warn"],
};
// Heartbeat and partition colours as a server reports them: 0 heard everywhere, 3 some
// server not heard, 4 not even its own (or no server heard), 9 not known, 15 not used here.
const LINK_STATES = { 0: ["normal", "online"], 3: ["caution", "warn"], 4: ["error", "error"],
                      9: ["unknown", "warn"], 15: ["unused", "offline"] };

function stateOf(table, value) {
  const v = value >>> 0;
  if (v === 0xffffffff) return ["unreadable", "warn"];
  const monitorBits = table === MONITOR_STATES && (v & 0x100000) ? " (failure simulated)" : "";
  const s = table[v & ~0x100000];
  return s ? [s[0] + monitorBits, s[1]] : ["state " + v + " (" + hex(v) + ")", "warn"];
}

function badge(table, value) {
  const [word, cls] = stateOf(table, value);
  return el("span", { class: "state " + cls, text: word, data: { state: String(value >>> 0) } });
}

// ---------------------------------------------------------------- results of operations

// The answers' result codes: the page's own, and the cluster API client's.
const CODES = {
  0: "done",
  1: "partly done, or the object runs nowhere",
  "-1": "failed",
  "-2": "refused: busy, or the mirror agent is not reachable",
  3: "the cluster is stopped on this server",
  4: "the cluster is suspended on this server",
  0x1000001: "the API client failed",
  0x1000002: "invalid parameter (for example not a server of the cluster)",
  0x1000006: "out of memory in the API client",
  0x1000008: "the API client is not initialised",
  0x1000009: "the server cannot be reached",
  0x1000011: "there is no online path to the server",
  0x1000018: "the cluster command ended with an error",
  0x100001c: "the API client could not start its worker",
  0x100001d: "the API client could not start its worker",
  0x1000021: "the servers did not reach the new state in time",
  0x1000023: "done on some servers only",
};

function describeCode(code) {
  if (code === null || Number.isNaN(code)) return "no result code in the answer";
  const known = CODES[code];
  const shown = code > 255 || code < -255 ? code + " (" + hex(code) + ")" : String(code);
  return known ? known + " (ErrorCode " + shown + ")" : "ErrorCode " + shown;
}

// The words of the server's error page, without its title and its closing line.
function refusalText(html) {
  const doc = new DOMParser().parseFromString(html, "text/html");
  for (const e of doc.querySelectorAll("title, h1")) e.remove();
  return (doc.body ? doc.body.textContent : "")
    .replace(/Please contact the site administrator\.\s*$/, "").replace(/\s+/g, " ").trim();
}

function showResult(what, reply) {
  const box = document.getElementById("result");
  if (!box) return;
  const ok = reply.status === 200 && reply.answer.code === 0;
  let text;
  if (reply.status !== 200)
    text = what + ": refused by the server (HTTP " + (reply.status || reply.error) + ")" +
      (reply.refusal ? ": " + reply.refusal : "");
  else
    text = what + ": " + describeCode(reply.answer.code);
  for (const c of reply.answer.comments) text += "\n" + c;
  if (reply.answer.values.ErrMsg) text += "\n" + unquote(reply.answer.values.ErrMsg);
  box.className = ok ? "" : "failed";
  box.textContent = text;
}

// Every operation: a confirmation that says what will happen, then the request, then the
// result in words and a fresh overview.
function confirmThen(sentence, name, params, after) {
  const dlg = document.getElementById("confirm");
  document.getElementById("confirm-text").textContent = sentence;
  dlg.returnValue = "";
  dlg.onclose = async () => {
    if (dlg.returnValue !== "ok") return;
    const reply = await ask(name, params, { quiet403: true });
    showResult(sentence.replace(/\?$/, ""), reply);
    if (after) after(reply);
    refreshSoon();
  };
  dlg.showModal();
}

function action(label, sentence, name, params, after) {
  return el("button", { class: "act", type: "button", text: label,
                        data: { op: name }, onclick: () => confirmThen(sentence, name, params, after) });
}

// ---------------------------------------------------------------- the overview

const world = { servers: [], groups: [], monitors: [], props: {}, alerts: [], cluster: null };

function readTree(answer) {
  const w = { cluster: null, servers: [], groups: [], monitors: [] };
  let section = null, server = null, group = null;
  for (const line of answer.lists.TreeNodeList || []) {
    if (!line) continue;
    const f = fields(line);
    const n = { level: +f[0], type: +f[1], name: f[2], stat: +f[3] >>> 0, title: f[4], plugin: f[6] };
    if (n.type === 0 && n.level === 0) { w.cluster = n; continue; }
    if (n.level === 1) { section = n.type; continue; }
    if (section === 10) {
      if (n.level === 2) { server = { ...n, links: [], groups: [] }; w.servers.push(server); }
      else if (server && n.type === 31) server.groups.push(n.name);
      else if (server) server.links.push(n);
    } else if (section === 30) {
      if (n.level === 2 && n.type === 31) { group = { ...n, resources: [], on: "" }; w.groups.push(group); }
      else if (group) group.resources.push(n);
    } else if (section === 50 && n.level === 2) {
      w.monitors.push(n);
    }
  }
  for (const s of w.servers) for (const g of w.groups) if (s.groups.includes(g.name)) g.on = s.name;
  return w;
}

const FAILED_GROUP = new Set([4, 0x101, 0x102]);
const FAILED_RESOURCE = new Set([0x101, 0x102]);

// The alert that goes with a failure: the newest that names the object.
function alertFor(names) {
  for (const a of world.alerts)
    if (names.some(n => n && a.text.includes(n))) return a;
  return null;
}

// Comment lines that report a failed call; the others trace a normal answer.
const FAILURE_COMMENT = /fail|error|can't|cannot|not found/i;

function reasonBlock(comments, names, failedParts) {
  const lines = comments.filter(c => FAILURE_COMMENT.test(c)).concat(failedParts || []);
  const a = alertFor(names);
  if (a) lines.push("alert " + a.time + " " + a.server + ": " + a.text);
  return lines.length ? el("div", { class: "reason", text: lines.join("\n") }) : null;
}

function serverOptions(names, exclude) {
  const s = el("select", { class: "act" });
  for (const n of names) if (n !== exclude) s.appendChild(el("option", { value: n, text: n }));
  return s;
}

function drawOverview(tree) {
  const root = clear(document.getElementById("overview"));
  const online = world.servers.filter(s => (s.stat >>> 0) === 1).map(s => s.name);
  const allServers = world.servers.map(s => s.name);
  if (world.cluster) {
    const c = world.cluster;
    const acts = el("div", { class: "acts" });
    if (!MOBILE) for (const [label, op, what] of [
      ["Start cluster", "clusterstart.js", "start the cluster on every server"],
      ["Resume cluster", "clusterresume.js", "resume the suspended cluster"],
      ["Suspend cluster", "clustersuspend.js", "suspend the cluster on every server"],
      ["Stop cluster", "clusterstop.js", "stop the cluster on every server"],
      ["Shut down cluster", "clustershutdown.js", "stop the cluster and shut down every server"],
      ["Reboot cluster", "clusterreboot.js", "stop the cluster and reboot every server"],
    ]) acts.appendChild(action(label, "Really " + what + " (" + c.name + ")?", op, {}));
    root.appendChild(el("h2", {}, "Cluster ", el("span", { id: "cluster-name", text: c.name })));
    root.appendChild(acts);
  }
  if (tree.code !== null && tree.code !== 0)
    root.appendChild(el("p", { class: "reason", id: "tree-code",
                               text: "The cluster tree: " + (tree.code === 1
                                 ? "some parts could not be read; what is missing was asked separately"
                                 : describeCode(tree.code)) }));
  for (const c of tree.comments) root.appendChild(el("p", { class: "reason", text: c }));

  // Servers, with their heartbeats and partition resources as this server sees them.
  root.appendChild(el("h2", { text: "Servers" }));
  root.appendChild(table(["Server", "State", "Heartbeats and partitions", "Groups here", "Actions"],
    world.servers.map(s => el("tr", { data: { server: s.name } },
      cell(s.name, { class: "name" }),
      cell(badge(SERVER_STATES, s.stat), { class: "st" }),
      cell(s.links.map(l => el("div", {}, l.name + " ", badge(LINK_STATES, l.stat)))),
      cell(s.groups.join(", ")),
      cell(MOBILE ? [] : [
        action("Start", "Start the cluster on server " + s.name + "?", "serverstart.js", { ServerName: s.name }),
        action("Stop", "Stop the cluster on server " + s.name + " (its groups move or stop)?", "serverstop.js", { ServerName: s.name }),
        action("Shut down", "Stop the cluster on server " + s.name + " and shut it down?", "servershutdown.js", { ServerName: s.name }),
        action("Reboot", "Stop the cluster on server " + s.name + " and reboot it?", "serverreboot.js", { ServerName: s.name }),
        el("button", { type: "button", text: "Properties", onclick: () => showProps("server", s.name) }),
      ], { class: "acts" }))), "servers"));

  // Groups: where each runs, its resources, why it failed.
  root.appendChild(el("h2", { text: "Groups" }));
  root.appendChild(table(["Group", "State", "Runs on", "Resources", "Actions"],
    world.groups.map(g => {
      const p = world.props[g.name];
      const policy = p ? (p.lists.FailoverPolicy || []).filter(Boolean).map(v => fields(v)[0]) : allServers;
      const running = g.on || (p ? unquote(p.values.StartedServer) : "");
      const failedParts = g.resources.filter(r => FAILED_RESOURCE.has(r.stat))
        .map(r => "resource " + r.name + ": " + stateOf(GROUP_STATES, r.stat)[0]);
      const failed = FAILED_GROUP.has(g.stat) || failedParts.length;
      const reason = failed ? reasonBlock((p ? p.comments : []),
                                          [g.name].concat(g.resources.map(r => r.name)), failedParts) : null;
      const moveTo = serverOptions(policy.length ? policy : allServers, running);
      const startOn = serverOptions(policy.length ? policy : allServers, null);
      if (online.length) for (const o of startOn.options) if (online.includes(o.value)) { o.selected = true; break; }
      const acts = [
        startOn,
        el("button", { class: "act", type: "button", text: "Start", data: { op: "groupstart.js" },
          onclick: () => confirmThen("Start group " + g.name + " on server " + startOn.value + "?",
                                     "groupstart.js", { GroupName: g.name, ServerName: startOn.value }) }),
        action("Stop", "Stop group " + g.name + (running ? " on server " + running : "") + "?",
               "groupstop.js", { GroupName: g.name }),
      ];
      if (moveTo.options.length) acts.push(moveTo,
        el("button", { class: "act", type: "button", text: "Move", data: { op: "groupmove.js" },
          onclick: () => confirmThen("Move group " + g.name + " from server " + (running || "(none)") +
                                     " to server " + moveTo.value + "?",
                                     "groupmove.js", { GroupName: g.name, ServerName: moveTo.value }) }));
      if (!MOBILE) acts.push(el("button", { type: "button", text: "Properties",
                                            onclick: () => showProps("group", g.name) }));
      return el("tr", { data: { group: g.name } },
        cell([el("span", { class: "name", text: g.name }), reason]),
        cell(badge(GROUP_STATES, g.stat), { class: "st" }),
        cell(running || "nowhere", { class: "on" }),
        cell(g.resources.map(r => el("div", { data: { resource: r.name } }, r.name + " ",
          badge(GROUP_STATES, r.stat), " ",
          ...(MOBILE || !r.plugin ? [] : [
            action("Start", "Start resource " + r.name + " of group " + g.name + " on server " +
                   (running || startOn.value) + "?", "ResourceStart.js",
                   { GroupName: g.name, ResourceName: r.name, ResourceType: r.plugin,
                     ServerName: running || startOn.value }),
            action("Stop", "Stop resource " + r.name + " of group " + g.name + "?", "ResourceStop.js",
                   { GroupName: g.name, ResourceName: r.name, ResourceType: r.plugin }),
            el("button", { type: "button", text: "Properties",
                           onclick: () => showProps("resource", r.name, g.name, r.plugin) }),
          ])))),
        cell(acts, { class: "acts" }));
    }), "groups"));

  // Monitors, suspended and resumed on every server.
  const every = {};
  world.servers.forEach((s, i) => { every["Svr" + (i + 1)] = s.name; });
  every.SvrLen = world.servers.length;
  root.appendChild(el("h2", { text: "Monitors" }));
  const monActs = el("div", {},
    action("Suspend all", "Suspend every monitor on every server?", "AllMonitorSuspend.js", every),
    action("Resume all", "Resume every monitor on every server?", "AllMonitorResume.js", every));
  root.appendChild(monActs);
  root.appendChild(table(["Monitor", "Type", "State", "Actions"],
    world.monitors.map(m => {
      const one = { ...every, MonName: m.name, MonType: m.plugin };
      const failed = [0x101, 0x102].includes(m.stat & ~0x100000) ||
        (m.perServer || []).some(v => [0x101, 0x102].includes(v & ~0x100000));
      return el("tr", { data: { monitor: m.name } },
        cell([el("span", { class: "name", text: m.name }), failed ? reasonBlock([], [m.name], []) : null]),
        cell(m.plugin),
        cell(monitorState(m), { class: "st" }),
        cell([
          action("Suspend", "Suspend monitor " + m.name + " on every server?", "MonitorSuspend.js", one),
          action("Resume", "Resume monitor " + m.name + " on every server?", "MonitorResume.js", one),
          MOBILE ? null : el("button", { type: "button", text: "Properties",
                                         onclick: () => showProps("monitor", m.name, "", m.plugin) }),
        ], { class: "acts" }));
    }), "monitors"));
  if (world.mirrors && world.mirrors.length) drawMirrors(root);
}

// Mirror disks: each side's colour and the actions the agents offer.
// The mirror answers' colour codes: the agent's black and gray both come as 8, its blue as
// 16 and its orange as 32.
const MIRROR_COLOURS = { 1: ["normal", "online"], 2: ["recovering", "warn"], 4: ["may hold old data", "error"],
                         8: ["not constructed or not answering", "offline"],
                         16: ["active on both servers", "error"], 32: ["went down while active", "warn"] };
// A hybrid disk's server lists also give 16 to a server the agent could not tell about.
const HYBRID_COLOURS = { ...MIRROR_COLOURS, 16: ["active on both servers or not answering", "error"] };

function drawMirrors(root) {
  root.appendChild(el("h2", { text: "Mirror disks" }));
  root.appendChild(table(["Disk", "Server", "State", "Server", "State", "Actions"],
    world.mirrors.map(d => {
      const [a, b] = d.servers;
      const acts = [];
      if (!MOBILE) {
        for (const s of d.servers) {
          acts.push(action("Isolate " + s, "Isolate the mirror disk " + d.name + " on server " + s + "?",
                           d.hybrid ? "HDMirrorIsolate.js" : "MirrorIsolate.js",
                           { MirrorDiskName: d.name, ServerName: s, Type: 0 }));
          const activate = d.hybrid ? "HDMirrorActivate.js" : "MirrorActivate.js";
          acts.push(action("Activate " + s, "Activate the mirror disk " + d.name + " on server " + s + "?",
                           activate, { MirrorDiskName: d.name, ServerName: s, Type: 0 },
                           reply => offerForcedActivation(reply, d, s, activate)));
          acts.push(action("Deactivate " + s, "Deactivate the mirror disk " + d.name + " on server " + s + "?",
                           d.hybrid ? "HDMirrorDeactivate.js" : "MirrorDeactivate.js",
                           { MirrorDiskName: d.name, ServerName: s, Type: 0 }));
        }
        acts.push(action("Recover " + a + " to " + b,
                         "Copy the mirror disk " + d.name + " from server " + a + " to server " + b + "?",
                         d.hybrid ? "HDMirrorRecovery.js" : "MirrorRecovery.js",
                         { MirrorDiskName: d.name, SrcSvrName: a, DesSvrName: b, Type: 0 },
                         () => watchRecovery(d)));
      }
      // Each server with its colour: two for a mirror disk, those of both groups for a hybrid one.
      const states = d.servers.flatMap((s, i) => [cell(s), cell(badge(d.hybrid ? HYBRID_COLOURS : MIRROR_COLOURS, d.colours[i]))]);
      return el("tr", { data: { disk: d.name } }, cell(d.name), ...states,
        cell(acts.concat([el("span", { class: "progress note", id: "progress-" + d.name })]), { class: "acts" }));
    }), "mirrors"));
}

// A refused normal activation may be forced; the force takes this server's data as the
// mirror's, whatever the other server holds, so it is asked for in so many words.
function offerForcedActivation(reply, d, s, name) {
  if (reply.status !== 200 || reply.answer.code === 0) return;
  confirmThen("The normal activation was refused. Force the activation of the mirror disk " + d.name +
              " on server " + s + "? Its data there becomes the mirror's, whatever the other server holds.",
              name, { MirrorDiskName: d.name, ServerName: s, Type: 1 });
}

async function watchRecovery(d) {
  for (let i = 0; i < 600; i++) {
    const r = await ask(d.hybrid ? "GetHDRecoveryProgress.js" : "GetRecoveryProgress.js", { MirrorDiskName: d.name });
    const p = document.getElementById("progress-" + d.name);
    const v = r.answer.values;
    if (p) p.textContent = r.status === 200 && v.Percent !== undefined
      ? "recovery " + v.Percent + "%, " + v.LeftTime + " s left" : describeCode(r.answer.code);
    if (r.status !== 200 || r.answer.code !== 0 || +v.Percent >= 100) return;
    await sleep(2000);
  }
}

const sleep = ms => new Promise(r => setTimeout(r, ms));

async function readMirrors() {
  const out = [];
  for (const [name, hybrid] of [["GetMirrorDiskList.js", false], ["GetHDMirrorDiskList.js", true]]) {
    const r = await ask(name, null, { quiet403: true });
    if (r.status !== 200) continue;
    const lists = r.answer.lists;
    (lists.MirrorDiskInfos || []).forEach((v, i) => {
      if (!v) return;
      const f = fields(v);
      if (!hybrid) {
        out.push({ name: f[0], servers: [f[1], f[2]], colours: [+f[6], +f[8]], hybrid });
        return;
      }
      // A hybrid disk's servers, with their colours, come in lists of their own.
      const members = (lists["MD" + i + ".ServerInfos"] || []).filter(Boolean).map(fields);
      out.push({ name: f[0], servers: members.map(m => m[0]), colours: members.map(m => +m[1]), hybrid });
    });
  }
  return out;
}

function parseAlerts(answer) {
  const out = [];
  for (const v of answer.lists.AlertLog || []) {
    if (!v) continue;
    const m = /^(-?\d*),"([^"]*)","([^"]*)","([^"]*)","([^"]*)",([^,]*),"([\s\S]*)"$/.exec(v);
    if (m) out.push({ level: +m[1], received: m[2], time: m[3], server: m[4], module: m[5],
                      event: m[6], text: m[7] });
  }
  return out;
}

// A type named by an object's property answer (its "ResourceType" row), kept by name.
const types = {};

async function typeOf(op, params, key) {
  if (types[key] !== undefined) return types[key];
  const r = await ask(op, params);
  if (r.status !== 200) return "";
  for (const v of r.answer.lists.Properties || []) {
    const f = v ? fields(v) : [];
    if (f[0] === "ResourceType") return (types[key] = f[1]);
  }
  return (types[key] = "");
}

// An incomplete tree leaves out what the server could not read: the groups' resources
// then come from their property answers, and their types (which the operations name) from
// their own property answers. The monitors' states always come from the monitor list: the
// tree gives a monitor's colour (0 normal), not the state word each server reports.
async function fillGaps(tree) {
  if (tree.code !== 0) {
    for (const g of world.groups) {
      const p = world.props[g.name];
      if (g.resources.length || !p) continue;
      for (const v of (p.lists.ResourcesStatus || []).filter(Boolean)) {
        const f = fields(v);
        g.resources.push({ name: f[0], stat: +f[1] >>> 0,
                           plugin: await typeOf("resouceproperty.js", { ResourceName: f[0], GroupName: g.name }, "r:" + f[0]) });
      }
    }
  }
  const m = await ask("getmonitorproperty.js");
  if (m.status !== 200) return;
  const servers = (m.answer.lists.Servers || []).filter(Boolean).map(v => fields(v)[0]);
  const perServer = {};
  for (const v of (m.answer.lists.Monitors || []).filter(Boolean)) {
    const f = fields(v);
    perServer[f[0]] = f.slice(1).map(x => +x >>> 0);
  }
  const fromTree = new Map(world.monitors.map(n => [n.name, n]));
  const monitors = [];
  for (const v of (m.answer.lists.MonitorResources || []).filter(Boolean)) {
    const f = fields(v);
    const known = fromTree.get(f[0]);
    monitors.push({ name: f[0], stat: +f[1] >>> 0, servers, perServer: perServer[f[0]] || [],
                    plugin: known && known.plugin ? known.plugin
                      : await typeOf("GetMonitorResourceProperty.js", { ResourceName: f[0] }, "m:" + f[0]) });
  }
  world.monitors = monitors;
}

// A monitor's state: its state word where every server reports the same one, else each
// server's.
function monitorState(m) {
  const per = m.perServer || [];
  if (!per.length || per.every(v => v === per[0]))
    return badge(MONITOR_STATES, per.length ? per[0] : m.stat);
  return el("span", {}, ...per.flatMap((v, i) => [(m.servers[i] || "?") + " ", badge(MONITOR_STATES, v), " "]));
}

let refreshing = false, again = false;

async function refresh() {
  if (refreshing) { again = true; return; }
  refreshing = true;
  try {
    const t = await ask("getclustertree.js", { DataType: 3 });
    if (t.status !== 200) return;
    const w = readTree(t.answer);
    world.cluster = w.cluster; world.servers = w.servers; world.groups = w.groups; world.monitors = w.monitors;
    const props = {};
    for (const g of w.groups) {
      const p = await ask("getgroupproperty.js", { GroupName: g.name });
      if (p.status === 200) props[g.name] = p.answer;
    }
    world.props = props;
    await fillGaps(t.answer);
    const a = await ask("latestalert.js");
    if (a.status === 200) world.alerts = parseAlerts(a.answer);
    // Disks come and go with the configuration only: asked once, and again while any exist.
    if (world.mirrors === undefined || world.mirrors.length) world.mirrors = await readMirrors();
    drawOverview(t.answer);
    const st = document.getElementById("updated");
    if (st) st.textContent = "Updated " + new Date().toLocaleTimeString();
  } finally {
    refreshing = false;
    if (again) { again = false; refresh(); }
  }
}

// After an operation the state changes over the next seconds: look again a few times.
function refreshSoon() {
  for (const ms of [500, 2000, 5000]) setTimeout(refresh, ms);
}

// The server's change counter tells when the tree changed, while its polling runs
// (or its event watch feeds it); without either the page reads the tree each interval.
async function startPolling(settings) {
  const interval = Math.max(1, parseInt(settings.RefreshInterval || "5", 10) || 5) * 1000;
  const counted = (parseInt(settings.PollingTime || "0", 10) > 0) || settings.UpdateMode === "1";
  let last = null;
  for (;;) {
    await sleep(interval);
    if (!counted) { await refresh(); continue; }
    const r = await ask("getpollingstatus.js");
    const now = r.answer.values.PollingStatus;
    if (r.status === 200 && now !== last) { last = now; await refresh(); }
  }
}

// ---------------------------------------------------------------- sign-in and rights

let signInShown = false;

function needSignIn(status) {
  if (MOBILE || signInShown) return;
  signInShown = true;
  const s = document.getElementById("signin");
  document.getElementById("signin-why").textContent = status === 401
    ? "The server asks for a password."
    : "The server refused the request (" + status + "): sign in, or ask for rights from this address.";
  s.hidden = false;
}

async function signIn(ev) {
  ev.preventDefault();
  const user = document.getElementById("signin-user").value;
  const pw = document.getElementById("signin-password").value;
  credentials = user + ":" + pw;
  signInShown = false;
  document.getElementById("signin").hidden = true;
  const ok = await start();
  if (ok) sessionStorage.setItem("moxAuth", credentials);
}

async function start() {
  const state = document.getElementById("state");
  const login = await ask("Login.js");
  if (login.status !== 200) {
    state.textContent = login.status ? "Not signed in (" + login.status + ")." : "The server cannot be reached.";
    return false;
  }
  const conf = await ask("getconfiguration.js", { VuvAdiVersion: 1 });
  const v = conf.answer.values;
  // The rights answer reflects the address check only (it needs no password): an account
  // of the read-only kind is read-only whatever the address allows.
  const full = v.FinalAuthorization !== "0" && v.Authorization !== "0" && !credentials.startsWith("user:");
  // The server also says whether it will take an operation from here at all (it refuses
  // them while no administrator password is set, but from the cluster's own servers).
  const operate = full && v.OperationAuthorization !== "0";
  document.body.classList.toggle("readonly", !operate);
  state.textContent = "Connected.";
  const who = document.getElementById("who");
  if (who) who.textContent = operate ? "Full rights."
    : full ? "Read only: no administrator password is set, so the server takes changes only " +
             "from the cluster's own servers; the page shows no actions."
    : "Read only: the page shows no actions.";
  await refresh();
  if (!start.polling) { start.polling = true; startPolling(v); }
  return true;
}

// ---------------------------------------------------------------- properties

const PROP_QUERIES = {
  cluster: () => ["GetKestravionInfo.js", {}],
  server: n => ["getserverproperty.js", { ServerName: n }],
  group: n => ["getgroupproperty.js", { GroupName: n }],
  resource: (n, g) => ["resouceproperty.js", { ResourceName: n, GroupName: g }],
  monitor: n => ["GetMonitorResourceProperty.js", { ResourceName: n }],
  heartbeat: (n, s) => ["getlanhbproperty.js", { NodeMapName: n, ServerName: s }],
};

async function showProps(kind, name, extra) {
  selectView("props");
  const box = clear(document.getElementById("props"));
  const [op, params] = PROP_QUERIES[kind](name, extra);
  box.appendChild(el("h2", { text: "Properties of " + kind + (name ? " " + name : "") }));
  const r = await ask(op, params);
  if (r.status !== 200) { box.appendChild(el("p", { class: "reason", text: "HTTP " + r.status })); return; }
  const rows = [];
  for (const line of r.answer.text.split("\n")) {
    if (!line) continue;
    if (line.startsWith("//")) { rows.push(el("tr", { class: "note" }, cell("note"), cell(line.slice(2)))); continue; }
    const eq = line.indexOf("=");
    if (eq <= 0) continue;
    rows.push(el("tr", {}, cell(line.slice(0, eq)), cell(unquote(line.slice(eq + 1).trim()))));
  }
  box.appendChild(table(["Property", "Value"], rows, "proptable"));
}

function drawPropsChooser() {
  const box = clear(document.getElementById("props-choose"));
  const add = (label, kind, name, extra) =>
    box.appendChild(el("button", { type: "button", text: label, onclick: () => showProps(kind, name, extra) }));
  add("Cluster", "cluster", "");
  for (const s of world.servers) {
    add("Server " + s.name, "server", s.name);
    for (const l of s.links) if ([20, 21, 22, 23, 28].includes(l.type) && l.type === 20)
      add("Heartbeat " + l.name + " on " + s.name, "heartbeat", l.name, s.name);
  }
  for (const g of world.groups) add("Group " + g.name, "group", g.name);
  for (const m of world.monitors) add("Monitor " + m.name, "monitor", m.name);
}

// ---------------------------------------------------------------- alerts

const LEVELS = { 1: ["error", "error"], 2: ["warning", "warn"], 3: ["information", ""] };

async function showAlerts(ev) {
  if (ev) ev.preventDefault();
  const f = document.getElementById("alert-filters");
  const cond = { Page: 1, EachPageCount: 300 };
  for (const [field, key] of [["server", "AlertServer"], ["level", "AlertType"],
                              ["from", "FromDate"], ["to", "EndDate"]]) {
    const v = f.elements[field].value.trim();
    if (v) cond[key] = v;
  }
  const filtered = Object.keys(cond).length > 2;
  const r = filtered ? await ask("filteralertbycondition.js", cond) : await ask("latestalert.js");
  const list = parseAlerts(r.answer);
  // Newest first, whichever order the view answered in.
  list.sort((x, y) => (y.received || y.time).localeCompare(x.received || x.time));
  const box = clear(document.getElementById("alerts"));
  if (r.status !== 200 || (r.answer.code !== null && r.answer.code !== 0))
    box.appendChild(el("p", { class: "reason", text: "Alert view: " + (r.status === 200 ? describeCode(r.answer.code) : "HTTP " + r.status) }));
  box.appendChild(table(["Time", "Server", "Level", "Module", "Event", "Message"],
    list.map(a => el("tr", { class: (LEVELS[a.level] || ["", ""])[1] },
      cell(a.time), cell(a.server), cell((LEVELS[a.level] || ["level " + a.level])[0]),
      cell(a.module), cell(a.event), cell(a.text, { class: "msg" }))), "alerttable"));
  const servers = f.elements.server;
  if (servers.options.length <= 1) for (const s of world.servers)
    servers.appendChild(el("option", { value: s.name, text: s.name }));
}

// ---------------------------------------------------------------- log collection

async function showLogServers() {
  const box = clear(document.getElementById("log-servers"));
  const r = await ask("GetLogCollectServerList.js", null, { quiet403: true });
  if (r.status !== 200) { box.appendChild(el("p", { class: "reason", text: "HTTP " + r.status })); return; }
  for (const v of r.answer.lists.Servers || []) {
    if (!v) continue;
    const name = fields(v)[0];
    box.appendChild(el("label", {}, el("input", { type: "checkbox", name: "srv", value: name, checked: "" }), name + " "));
  }
}

async function collectLogs() {
  const chosen = [...document.querySelectorAll("#log-servers input:checked")].map(i => i.value);
  const status = document.getElementById("log-status");
  if (!chosen.length) { status.textContent = "Choose at least one server."; return; }
  const params = { Len: chosen.length };
  chosen.forEach((s, i) => { params["svr" + (i + 1)] = s; params["pat" + (i + 1)] = "type1"; });
  confirmThen("Collect the logs of " + chosen.join(", ") + " into one archive?", "LogCollect.js", params,
              reply => { if (reply.status === 200 && reply.answer.code === 0) followCollection(unquote(reply.answer.values.TaskID)); });
}

// Progress answers: 0 while collecting, 1 when the archive is ready, -2 cancelled.
async function followCollection(id) {
  const status = document.getElementById("log-status");
  const link = document.getElementById("log-download");
  link.hidden = true;
  for (let i = 0; i < 900; i++) {
    const r = await ask("GetLogCollectProgress.js", { TaskID: id });
    const rows = (r.answer.lists.ProgressData || []).filter(Boolean).map(fields);
    const each = rows.map(f => f[0] + ": " + f[3] + "%").join(", ");
    if (r.status === 200 && r.answer.code === 1) {
      link.href = BASE + "GetLogCollectResult.js?TaskID=" + encodeURIComponent(id);
      link.hidden = false;
      status.textContent = each + ". The archive is ready.";
      return;
    }
    status.textContent = each + (r.answer.code === 0 ? " collecting" : ": " + describeCode(r.answer.code));
    if (r.status !== 200 || r.answer.code !== 0) return;
    await sleep(1000);
  }
}

// ---------------------------------------------------------------- configuration tool

let workGuid = "";

async function toolOpen() {
  const out = document.getElementById("tool-status");
  const w = await ask("CreateWorkDirectory.js", null, { quiet403: true });
  if (w.status !== 200 || w.answer.code !== 0) { out.textContent = "Work area: " + (w.status === 200 ? describeCode(w.answer.code) : "HTTP " + w.status); return; }
  workGuid = w.answer.values.WorkGuid;
  const l = await ask("DownloadConfigFileList.js", { WorkGuid: workGuid });
  const box = clear(document.getElementById("tool-files"));
  out.textContent = "Configuration files: " + describeCode(l.answer.code);
  for (const v of l.answer.lists.Files || []) {
    if (!v) continue;
    const path = fields(v)[0];
    box.appendChild(el("li", {}, el("button", { type: "button", text: path, onclick: () => toolLoad(path) })));
  }
}

async function toolLoad(path) {
  const r = await ask("DownloadFile.js", { FileName: path });
  const out = document.getElementById("tool-status");
  if (r.status !== 200 || r.answer.code !== 0) { out.textContent = path + ": " + describeCode(r.answer.code); return; }
  // The content follows the "File=" line.
  const text = r.answer.text;
  const at = text.indexOf("\nFile=");
  const start = at < 0 ? -1 : text.indexOf("\n", at + 1);
  document.getElementById("tool-path").value = path;
  document.getElementById("tool-text").value = start < 0 ? "" : text.slice(start + 1);
  out.textContent = path + " loaded.";
}

async function toolUpload() {
  const path = document.getElementById("tool-path").value;
  const text = document.getElementById("tool-text").value;
  const body = "FILENAME=" + path + "\nTYPE=asc\nOVERWRITE=1\nSIZE=" + new TextEncoder().encode(text).length + "\n" + text;
  const dlg = document.getElementById("confirm");
  document.getElementById("confirm-text").textContent = "Upload the edited " + path + " into the work area?";
  dlg.returnValue = "";
  dlg.onclose = async () => {
    if (dlg.returnValue !== "ok") return;
    const r = await ask("UploadFile.js", null, { body, quiet403: true });
    showResult("Upload of " + path, r);
  };
  dlg.showModal();
}

async function toolApply() {
  const out = document.getElementById("tool-check");
  if (!workGuid) { out.textContent = "Open the configuration first."; return; }
  const c = await ask("ApplyConfig.js", { WorkGuid: workGuid, check: 1 });
  const objs = (c.answer.lists.Object || []).filter(Boolean).map(fields);
  out.textContent = "Check: " + describeCode(c.answer.code) + "\n" +
    (objs.length ? objs.map(f => f[0] + " " + f[1]).join("\n") : "no differences reported") +
    (c.answer.comments.length ? "\n" + c.answer.comments.join("\n") : "");
  if (c.status !== 200) return;
  confirmThen("Apply the work area's configuration to the cluster (check result above)?", "ApplyConfig.js",
              { WorkGuid: workGuid, check: 0 });
}

// ---------------------------------------------------------------- views

function selectView(name) {
  for (const s of document.querySelectorAll("section.view")) s.hidden = s.id !== "view-" + name;
  for (const b of document.querySelectorAll("nav button")) b.classList.toggle("current", b.dataset.view === name);
  if (name === "props") drawPropsChooser();
  if (name === "alerts") showAlerts();
  if (name === "logs") showLogServers();
}

function wire() {
  for (const b of document.querySelectorAll("nav button"))
    b.addEventListener("click", () => selectView(b.dataset.view));
  const on = (id, ev, f) => { const e = document.getElementById(id); if (e) e.addEventListener(ev, f); };
  on("signin-form", "submit", signIn);
  on("alert-filters", "submit", showAlerts);
  on("log-start", "click", collectLogs);
  on("tool-open", "click", toolOpen);
  on("tool-upload", "click", toolUpload);
  on("tool-apply", "click", toolApply);
  on("confirm-ok", "click", () => document.getElementById("confirm").close("ok"));
  on("confirm-cancel", "click", () => document.getElementById("confirm").close("cancel"));
}

wire();
start();
