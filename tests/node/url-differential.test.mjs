// Differential test: Velko's URL parser (through the url_probe program) against
// the whatwg-url package, which follows the WHATWG URL Standard. Every input is
// parsed by both; they must agree on success/failure and, on success, on every
// getter of the URL API plus the null-vs-empty query and fragment.
import { test } from "node:test";
import assert from "node:assert/strict";
import { spawnSync } from "node:child_process";
import { existsSync } from "node:fs";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { URL, parseURL } from "whatwg-url";

const here = path.dirname(fileURLToPath(import.meta.url));

function findProbe() {
  if (process.env.VELKO_URL_PROBE) return process.env.VELKO_URL_PROBE;
  const root = path.resolve(here, "..", "..");
  const candidates = [
    path.join(root, "build", "tests", "unit", "url_probe"),
    path.join(root, "build", "tests", "url_probe"),
    path.join(root, "build-asan", "tests", "unit", "url_probe"),
  ];
  const found = candidates.find((candidate) => existsSync(candidate));
  if (!found) {
    throw new Error(`url_probe not found; build it or set VELKO_URL_PROBE (looked at ${candidates.join(", ")})`);
  }
  return found;
}

// --- Inputs ------------------------------------------------------------------

const fixedInputs = [
  // The loopback addresses a local model server is reached at.
  "http://127.0.0.1:11434",
  "  http://127.0.0.1:11434/  ",
  "http://127.0.0.1:11434/",
  "http://localhost:11434",
  "http://LOCALHOST:11434/api",
  "https://127.0.0.1:11434",
  "http://127.0.0.1:11434/api",
  "http://127.0.0.1:11434/api/chat?stream=true",
  "http://127.0.0.1:11434/api#frag",
  "http://user@127.0.0.1:11434/",
  "http://user:secret@localhost:11434/",
  "127.0.0.1:11434",
  "localhost:11434",
  "/api",
  "",
  "   ",
  "http://[0:0:0:0:0:0:0:1]:11434",
  "http://[::1]:11434/",
  "http://[::ffff:127.0.0.1]:11434",
  "http://127.1:11434",
  "http://2130706433/",
  "http://0x7f.1/",
  "http://0177.0.0.1/",
  "http://0x7F000001/",
  "http://127.0.0.1.:11434/",
  "http://127.0.0.1:65535/",
  "http://127.0.0.1:65536/",
  "http://127.0.0.1:0/",
  "http://127.0.0.1:00011434/",
  "http://127.0.0.1:80/",
  "https://127.0.0.1:443/",
  "ws://127.0.0.1:80/",
  "ftp://127.0.0.1:21/",
  "http://127.0.0.1:/",
  "http://127.0.0.1:11434a/",
  "http://%31%32%37.0.0.1/",
  "http://１２７.０.０.１/",
  "http://256.0.0.1/",
  "http://4294967295/",
  "http://4294967296/",
  "http://1.2.3.4.5/",
  "http://1.2.3.4./",
  "http://1..2/",
  "http://foo.09/",
  "http://foo.0x/",
  "http://0x/",
  "http://09.1/",
  "http://[1:2:3:4:5:6:7:8]/",
  "http://[1:2:3:4:5:6:7:8:9]/",
  "http://[1::2::3]/",
  "http://[::1.2.3.4]/",
  "http://[::1.2.3.04]/",
  "http://[::1.2.3]/",
  "http://[1:2:3:4:5:6:1.2.3.4]/",
  "http://[1:2:3:4:5:6:7:1.2.3.4]/",
  "http://[:1]/",
  "http://[1:]/",
  "http://[0:0:1:0:0:0:1:0]/",
  "http://[1:0:0:2:0:0:0:3]/",
  "http://[::1/",
  "http://[a::b]x/",
  "http://a:b@c:d@host/",
  "http://@host/",
  "http://user@/",
  "http://:@host/",
  "http://a b@host/",
  "http:host",
  "http:/host",
  "http:\\\\host\\a\\b",
  "http:///host",
  "http://",
  "http://host/a/./b/../c/%2e%2E/d/.%2e/e",
  "http://host/a/%2e",
  "http://host/..",
  "http://host/?",
  "http://host/#",
  "http://host/?#",
  "http://host?a'b c",
  "foo://host?a'b c",
  "http://host#a b`c",
  "http://host/a b/{c}^`",
  "http://ex\tam\nple.com/pa\rth",
  "\u0000\u001f http://example.com/ \u0001",
  "http://ex%41mple.com/",
  "http://ex%2541mple/",
  "http://exa mple/",
  "http://exa<mple/",
  "http://exa%00mple/",
  "http://münchen.de/",
  "http://xn--mnchen-3ya.de/",
  "http://faß.de/",
  "http://ẞ.de/",
  "http://a\u00adb/",
  "http://\u00ad/",
  "http://a\u200db/",
  "http://a\u200cb/",
  "http://xn--/",
  "http://xn--abc-/",
  "http://-a-.com/",
  "http://ab--c.com/",
  "http://a.b.c./",
  "http://./",
  "http://../",
  "file:///C:/path/to/file",
  "file:///C|/path",
  "file:C:/x/../..",
  "file://host/share/x",
  "file://localhost/etc/hosts",
  "file://LocalHost/x",
  "file://C:/x",
  "file:/x/./y",
  "file:",
  "file:?q#f",
  "file://[::1]/x",
  "file://1.2.3/x",
  "FILE:\\\\server\\share",
  "mailto:user@example.com",
  "mailto:a b ?x",
  "mailto:a #x",
  "javascript:alert(1)",
  "data:text/plain,hello world",
  "urn:isbn:0451450523",
  "foo://example.com:8080/a?b#c",
  "foo://EXAMPLE.com/",
  "foo://ex%41mple/",
  "foo://münchen/",
  "foo://a b/",
  "foo://a\u0001b/",
  "foo://:80/",
  "foo:///x",
  "foo://",
  "foo:/.//x",
  "foo:/a/..//x",
  "foo:",
  "foo:?",
  "foo:#",
  "sc:\\../",
  "web+demo:/.//not-a-host/",
  "git+ssh://git@host:22/repo",
  "a1+.-://x/",
  "1http://x/",
  "ht tp://x/",
  "http//x",
  "http://x:999999999999999999999/",
  "http://[fe80::1%25eth0]/",
];

// A small deterministic PRNG (mulberry32) so every run tests the same inputs.
function makeRandom(seed) {
  let state = seed >>> 0;
  return () => {
    state = (state + 0x6d2b79f5) >>> 0;
    let t = state;
    t = Math.imul(t ^ (t >>> 15), t | 1);
    t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
  };
}

function generateInputs(count) {
  const random = makeRandom(0x5eed1e55);
  const int = (n) => Math.floor(random() * n);
  const pick = (items) => items[int(items.length)];
  const chance = (p) => random() < p;

  const schemes = ["http", "https", "HTTP", "HtTpS", "ws", "wss", "ftp", "file", "FILE", "foo", "web+demo", "mailto", "git+ssh", "x-1.b"];
  const separators = ["://", "://", "://", ":", ":/", ":///", ":\\\\", ":/\\", "://\\"];
  const credentials = ["", "", "", "user@", "user:pass@", ":pass@", "u:p:q@", "a@b@", "@", "us er:pa ss@", "ü:ß@", "%40:%3A@", "u;=[]|^:p{}@", "user:@", "u\\v@"];

  const ipv4Part = (value) => {
    switch (int(4)) {
      case 0: return "0x" + value.toString(16).toUpperCase();
      case 1: return "0" + value.toString(8);
      case 2: return "0x" + value.toString(16);
      default: return String(value);
    }
  };
  const ipv4 = () => {
    const address = (random() * 4294967296) >>> 0;
    const bytes = [address >>> 24, (address >>> 16) & 255, (address >>> 8) & 255, address & 255];
    let parts;
    switch (int(5)) {
      case 0: parts = bytes; break;
      case 1: parts = [bytes[0], (address & 0xffffff) >>> 0]; break;
      case 2: parts = [bytes[0], bytes[1], address & 0xffff]; break;
      case 3: parts = [address]; break;
      default: parts = [bytes[0], bytes[1], bytes[2] + (chance(0.5) ? 256 : 0), bytes[3] + int(600)];
    }
    let text = parts.map((p) => (chance(0.25) ? ipv4Part(p) : String(p))).join(".");
    if (chance(0.15)) text += ".";
    if (chance(0.08)) text += ".1";
    if (chance(0.05)) text = "1." + text;
    if (chance(0.05)) text = text.replace(/\d$/, "9x");
    return text;
  };
  const hexGroup = () => {
    const value = chance(0.4) ? 0 : int(65536);
    let text = value.toString(16);
    if (chance(0.2)) text = text.toUpperCase();
    if (chance(0.1)) text = text.padStart(4, "0");
    return text;
  };
  const ipv6 = () => {
    const groups = Array.from({ length: 8 }, hexGroup);
    let text;
    if (chance(0.5)) {
      const start = int(8);
      const length = int(8 - start) + 1;
      text = groups.slice(0, start).join(":") + "::" + groups.slice(start + length).join(":");
    } else {
      text = groups.join(":");
    }
    if (chance(0.2)) {
      text = text.replace(/(:|^)[^:]*:[^:]*$/, (m, lead) => lead + [int(256), int(256), int(256), int(256)].join("."));
    }
    if (chance(0.15)) {
      const breakers = [(t) => t + ":", (t) => t + "::", (t) => t.replace(":", ":::"), (t) => t + ":1:2",
        (t) => t + "g", (t) => t.replace(/\d+$/, "1.2.3"), (t) => t + ".256", (t) => "1" + t, (t) => t.replace(/[0-9a-f]$/i, "12345")];
      text = pick(breakers)(text);
    }
    return "[" + text + "]";
  };
  const unicodeHosts = [
    "münchen.de", "MÜNCHEN.DE", "café.example", "ελληνικά.gr", "ΕΛΛΗΝΙΚΆ.gr", "пример.рф", "ПРИМЕР.РФ",
    "例子.测试", "日本語。jp", "ｅｘａｍｐｌｅ．ｃｏｍ", "ＥＸＡＭＰＬＥ.com", "faß.de", "straße.example",
    "so\u00adft.example", "a\u200db.example", "a\u200cb.example", "ñandú.ar", "ﬁle.example", "ⅷ.example",
    "１２７.０.０.１", "éé.x", "ä.ä.ä", "xn--mnchen-3ya.de", "XN--MNCHEN-3YA.de", "xn--nxasmq6b.gr",
    "xn--mnchen-3yb.de", "xn--zca.de", "STRAẞE.example", "xn--a.de", "xn--ab-.de", "ab--cd.de", "-ä-.de", "ä--.de",
  ];
  const asciiHosts = [
    "example.com", "Example.COM", "a.b", "localhost", "LOCALHOST", "a..b", ".", "..", "a.", ".a",
    "foo.09", "foo.0x", "1.2.3.09", "foo.1", "1.foo", "0x1g", "09", "x", "a_b.c", "a*b", "a!b$c",
    "a~b", "a(b)", "123abc", "0xffffffff", "0x100000000", "255.255.255.255", "4294967296",
  ];
  const percentEncodeSome = (text) =>
    Array.from(text).map((ch) => {
      if (!chance(0.3)) return ch;
      const bytes = Buffer.from(ch, "utf8");
      return Array.from(bytes, (b) => "%" + b.toString(16).padStart(2, "0")[chance(0.5) ? "toUpperCase" : "toLowerCase"]()).join("");
    }).join("");
  const forbidden = [" ", "#", "%", "/", ":", "<", ">", "?", "@", "[", "\\", "]", "^", "|", "\u0000", "\u0001", "\u007f", "%00", "%20", "%25", "%2f", "%3a"];
  const host = () => {
    switch (int(9)) {
      case 0: return ipv4();
      case 1: return ipv6();
      case 2: return pick(unicodeHosts);
      case 3: return percentEncodeSome(chance(0.5) ? pick(asciiHosts) : chance(0.5) ? ipv4() : pick(unicodeHosts));
      case 4: {
        const base = pick(asciiHosts);
        const at = int(base.length + 1);
        return base.slice(0, at) + pick(forbidden) + base.slice(at);
      }
      case 5: return "";
      default: return pick(asciiHosts);
    }
  };
  const ports = ["", "", "", ":", ":0", ":80", ":443", ":21", ":8080", ":65535", ":65536", ":99999999999", ":0080", ":00000000000000000000000443", ":1a", ":-1", ": 1", ":1 "];
  const segments = ["a", "B", ".", "..", "%2e", "%2E", ".%2e", "%2e.", "%2E%2e", "...", "a b", "ü", "{x}", "^", "`", "C|", "c:", "%", "%zz", "'", "\"", "<>", ""];
  const pathPart = () => {
    let text = "";
    const n = int(5);
    for (let i = 0; i < n; i++) text += (chance(0.15) ? "\\" : "/") + pick(segments);
    if (chance(0.2)) text += "/";
    return text;
  };
  const queries = ["", "", "?", "?a=b", "?a'b", "?a b", "?ü=ö", "?x#y", "?`{}", "??", "?a\"b<c>"];
  const fragments = ["", "", "#", "#x", "#a b", "#`", "#ü", "##", "#?", "#<\">"];
  const noise = [" ", "\t", "\n", "\r", "\u0001", "\u001f", "\u00a0"];

  const inputs = new Set();
  while (inputs.size < count) {
    const scheme = pick(schemes);
    let text = scheme + pick(separators) + pick(credentials) + host() + pick(ports) + pathPart() + pick(queries) + pick(fragments);
    if (chance(0.15)) {
      // Opaque path forms: scheme ":" followed by anything.
      text = scheme + ":" + pick(["", " ", "x y ", "a b ?c", "a #b", "ü", "/\\x", "%20", "a\u0001b"]) + pick(queries) + pick(fragments);
    }
    if (chance(0.1)) text = pick(noise) + pick(noise) + text + pick(noise);
    if (chance(0.1)) {
      const at = int(text.length + 1);
      text = text.slice(0, at) + pick(["\t", "\n", "\r"]) + text.slice(at);
    }
    if (chance(0.05)) text = text.replace(/^[^:]*:/, "");
    inputs.add(text);
  }
  return [...inputs];
}

// --- Comparison --------------------------------------------------------------------

function expected(input) {
  let url;
  try {
    url = new URL(input);
  } catch {
    return { ok: false };
  }
  const record = parseURL(input);
  return {
    ok: true,
    href: url.href,
    protocol: url.protocol,
    username: url.username,
    password: url.password,
    host: url.host,
    hostname: url.hostname,
    port: url.port,
    pathname: url.pathname,
    search: url.search,
    hash: url.hash,
    query: record.query,
    fragment: record.fragment,
  };
}

const fields = ["href", "protocol", "username", "password", "host", "hostname", "port", "pathname", "search", "hash", "query", "fragment"];

function differs(want, got) {
  if (want.ok !== got.ok) return true;
  return want.ok && fields.some((field) => want[field] !== got[field]);
}

test("url_probe agrees with whatwg-url", () => {
  const generated = generateInputs(600);
  const inputs = [...new Set([...fixedInputs, ...generated])];
  const probe = findProbe();
  const run = spawnSync(probe, [], {
    input: inputs.map((input) => JSON.stringify(input)).join("\n") + "\n",
    encoding: "utf8",
    maxBuffer: 64 * 1024 * 1024,
  });
  assert.equal(run.error, undefined, `could not run ${probe}: ${run.error}`);
  assert.equal(run.status, 0, `${probe} exited with ${run.status} ${run.signal ?? ""}\n${run.stderr}`);
  const lines = run.stdout.split("\n").filter((line) => line !== "");
  assert.equal(lines.length, inputs.length, "the probe must print one line per input");

  const mismatches = [];
  let parsed = 0;
  inputs.forEach((input, i) => {
    const got = JSON.parse(lines[i]);
    const want = expected(input);
    if (want.ok) parsed++;
    if (differs(want, got)) {
      mismatches.push(`input ${JSON.stringify(input)}\n  whatwg-url: ${JSON.stringify(want)}\n  velko:      ${JSON.stringify(got)}`);
    }
  });
  assert.equal(mismatches.length, 0, `${mismatches.length} of ${inputs.length} inputs differ:\n${mismatches.join("\n")}`);
  // Both outcomes must be well represented, or the comparison proves little.
  assert.ok(parsed > inputs.length / 4 && parsed < inputs.length * 0.9, `${parsed} of ${inputs.length} inputs parsed`);
});
