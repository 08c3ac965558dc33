// The search page: plain JavaScript over the server's API (/api/v1). The query state lives in
// the URL, so a link reproduces a search and the browser's back button walks through searches.
"use strict";

const API = "/api/v1";
const DEFAULTS = { library: "", smiles: "", threshold: "0.7", k: "", sort: "similarity", order: "desc", page: 1, size: 24 };
const $ = (id) => document.getElementById(id);

let token = localStorage.getItem("kelvaro-token") || "";
let libraries = [];
let shown = null; // the search whose hits are on screen (downloads repeat it)
let searchRun = 0; // answers of older searches are dropped
let imageUrls = [];

class ApiError extends Error {
  constructor(status, code, detail) {
    super(detail);
    this.status = status;
    this.code = code;
    this.detail = detail;
  }
}

async function api(path, params, { signal, blob } = {}) {
  const url = path + (params ? "?" + new URLSearchParams(params) : "");
  let response;
  try {
    response = await fetch(url, { headers: token ? { Authorization: "Bearer " + token } : {}, signal });
  } catch (error) {
    if (error.name === "AbortError") throw error;
    throw new ApiError(0, "network", "The server cannot be reached (" + error.message + ").");
  }
  if (!response.ok) {
    let body = {};
    try { body = await response.json(); } catch (_) { /* not JSON: keep the status */ }
    throw new ApiError(response.status, body.error || "http_" + response.status, body.detail || response.statusText);
  }
  return blob ? response.blob() : response.json();
}

function searchPath(library) {
  return `${API}/libraries/${encodeURIComponent(library)}/search`;
}

// ---------------------------------------------------------------- state, form and URL

function stateFromUrl() {
  const p = new URLSearchParams(location.search);
  const [sort, order] = [p.get("sort"), p.get("order")];
  return {
    library: p.get("library") || "",
    smiles: p.get("smiles") || "",
    threshold: p.get("threshold") ?? DEFAULTS.threshold,
    k: p.get("k") || "",
    sort: sort === "id" ? "id" : "similarity",
    order: order === "asc" ? "asc" : "desc",
    page: Math.max(1, parseInt(p.get("page"), 10) || 1),
    size: [12, 24, 48, 96].includes(parseInt(p.get("size"), 10)) ? parseInt(p.get("size"), 10) : DEFAULTS.size,
  };
}

function urlOf(s) {
  const p = new URLSearchParams();
  for (const key of ["library", "smiles", "threshold", "k", "sort", "order", "page", "size"]) {
    if (String(s[key]) !== String(DEFAULTS[key]) || key === "library" || key === "smiles") p.set(key, s[key]);
  }
  return "?" + p.toString();
}

function fillForm(s) {
  $("smiles").value = s.smiles;
  $("threshold").value = s.threshold;
  $("k").value = s.k;
  if (s.library && libraries.some((lib) => lib.name === s.library)) $("library").value = s.library;
  $("sort").value = `${s.sort}:${s.order}`;
  $("page-size").value = String(s.size);
  showFacts();
}

function stateFromForm(page) {
  const [sort, order] = $("sort").value.split(":");
  return {
    library: $("library").value,
    smiles: $("smiles").value.trim(),
    threshold: $("threshold").value.trim(),
    k: $("k").value.trim(),
    sort, order, page,
    size: parseInt($("page-size").value, 10),
  };
}

// ---------------------------------------------------------------- messages

const TITLES = {
  invalid_query: "Invalid SMILES",
  fingerprint_mismatch: "Fingerprint mismatch",
  unknown_library: "Unknown library",
  timeout: "The search took too long",
  limit_exceeded: "Too many hits asked for",
  unauthorized: "Access token needed",
  network: "Server unreachable",
  form: "Check the search settings",
};
const ADVICE = {
  invalid_query: "RDKit cannot read this structure; check brackets, ring closures and charges.",
  fingerprint_mismatch: "The library's fingerprints cannot be compared with this query's; ask the server's administrator which fingerprint it holds.",
  timeout: "Raise the threshold or set a nearest-k to ask for fewer hits.",
  unauthorized: "Enter the token you were given below the search form.",
};

function showMessage(error) {
  const box = $("message");
  box.replaceChildren();
  if (!error) { box.hidden = true; return; }
  const title = document.createElement("strong");
  title.textContent = TITLES[error.code] ||
    (error.status >= 500 ? `Server error (HTTP ${error.status})` : `Request refused (HTTP ${error.status})`);
  const detail = document.createElement("span");
  detail.textContent = error.detail;
  box.append(title, detail);
  const advice = ADVICE[error.code] || (error.status >= 500 ? "The server failed; try again, and tell its administrator if it keeps failing." : "");
  if (advice) {
    const more = document.createElement("div");
    more.textContent = advice;
    box.append(more);
  }
  box.hidden = false;
  if (error.code === "unauthorized") askToken();
}

function askToken() {
  $("token-box").hidden = false;
  $("token").focus();
}

// ---------------------------------------------------------------- libraries

async function loadLibraries() {
  const answer = await api(`${API}/libraries`);
  libraries = answer.libraries;
  const select = $("library");
  select.replaceChildren(...libraries.map((lib) => {
    const option = document.createElement("option");
    option.value = lib.name;
    option.textContent = `${lib.name} (${lib.molecules.toLocaleString("en")})`;
    return option;
  }));
}

// "Morgan · radius 2 · 1024 bits" from the fingerprint parameters the library records.
function fingerprintName(lib) {
  const fp = lib.fp_params;
  if (!fp || typeof fp !== "object" || !fp.type || !fp.params) return lib.fingerprint || "fingerprint not recorded";
  const type = fp.type.split(/[-_]/).map((w) => w.charAt(0).toUpperCase() + w.slice(1)).join(" ");
  const parts = [type === "Maccs" ? "MACCS" : type];
  for (const [key, value] of Object.entries(fp.params)) {
    if (key === "n_bits") continue;
    if (value === true) parts.push(key.replace(/_/g, " "));
    else if (value !== false) parts.push(`${key.replace(/_/g, " ")} ${value}`);
  }
  parts.push(`${fp.n_bits} bits`);
  return parts.join(" · ");
}

function showFacts() {
  const lib = libraries.find((l) => l.name === $("library").value);
  $("library-facts").textContent = lib
    ? `${lib.name}: ${lib.molecules.toLocaleString("en")} molecules · ${fingerprintName(lib)}` +
      (lib.shards > 1 ? ` · ${lib.shards} shards` : "")
    : "";
}

function milliseconds(ms) {
  return ms >= 100 ? Math.round(ms) : ms >= 10 ? ms.toFixed(1) : ms.toFixed(2);
}

// ---------------------------------------------------------------- drawings

async function drawInto(img, smiles, highlight, width, height, signal) {
  const params = { smiles, width, height };
  if (highlight) params.highlight = highlight;
  const blob = await api(`${API}/depict`, params, { signal, blob: true });
  const url = URL.createObjectURL(blob);
  imageUrls.push(url);
  img.src = url;
}

let drawTimer = null;
let drawAbort = null;

function queryChanged() {
  clearTimeout(drawTimer);
  drawTimer = setTimeout(drawQuery, 300);
}

async function drawQuery() {
  const input = $("smiles");
  const img = $("query-image");
  const note = $("smiles-note");
  const caption = $("query-empty");
  const text = input.value.trim();
  if (drawAbort) drawAbort.abort();
  if (!text) {
    img.hidden = true;
    caption.hidden = false;
    caption.textContent = "The query is drawn here as you type.";
    input.classList.remove("bad");
    note.classList.remove("bad");
    note.textContent = "Type or paste a SMILES; Enter searches.";
    return;
  }
  drawAbort = new AbortController();
  try {
    const blob = await api(`${API}/depict`, { smiles: text, width: 340, height: 200 }, { signal: drawAbort.signal, blob: true });
    if (img.dataset.url) URL.revokeObjectURL(img.dataset.url);
    img.dataset.url = URL.createObjectURL(blob);
    img.src = img.dataset.url;
    img.alt = "drawing of " + text;
    img.hidden = false;
    caption.hidden = true;
    input.classList.remove("bad");
    note.classList.remove("bad");
    note.textContent = "Enter searches.";
  } catch (error) {
    if (error.name === "AbortError") return;
    img.hidden = true;
    caption.hidden = false;
    if (error.code === "invalid_query") {
      input.classList.add("bad");
      note.classList.add("bad");
      note.textContent = error.detail;
      caption.textContent = "Not a valid SMILES yet.";
    } else {
      note.textContent = error.detail;
      if (error.code === "unauthorized") askToken();
    }
  }
}

// ---------------------------------------------------------------- searching

function checkForm(s) {
  if (!s.library) return "No library is loaded.";
  if (!s.smiles) return "Type a query SMILES first.";
  const t = Number(s.threshold);
  if (s.threshold === "" || !(t >= 0 && t <= 1)) return "The threshold is a number from 0 to 1.";
  if (s.k !== "" && !(Number.isInteger(Number(s.k)) && Number(s.k) >= 1)) return "Nearest k is a whole number of at least 1, or empty for every hit.";
  return null;
}

function searchParams(s) {
  const params = { smiles: s.smiles, threshold: s.threshold, sort: s.sort, order: s.order };
  if (s.k) params.k = s.k;
  return params;
}

async function runSearch(s, how) {
  const problem = checkForm(s);
  if (problem) {
    showMessage({ code: "form", status: 0, detail: problem });
    return;
  }
  if (how === "push" && location.search !== urlOf(s)) history.pushState(null, "", urlOf(s));
  else if (how !== "none") history.replaceState(null, "", urlOf(s));
  const run = ++searchRun;
  const params = { ...searchParams(s), offset: (s.page - 1) * s.size, limit: s.size };
  $("search-button").disabled = true;
  $("search-button").textContent = "Searching…";
  document.querySelector(".results").setAttribute("aria-busy", "true");
  try {
    const answer = await api(searchPath(s.library), params);
    if (run !== searchRun) return;
    showMessage(null);
    render(answer, s);
  } catch (error) {
    if (run !== searchRun) return;
    clearResults("No results");
    showMessage(error);
  } finally {
    if (run === searchRun) {
      $("search-button").disabled = false;
      $("search-button").textContent = "Search";
      document.querySelector(".results").removeAttribute("aria-busy");
    }
  }
}

function clearResults(summary) {
  imageUrls.forEach((url) => URL.revokeObjectURL(url));
  imageUrls = [];
  $("hits").replaceChildren();
  $("results-heading").textContent = summary;
  document.querySelector(".pager").hidden = true;
  $("download-csv").disabled = $("download-sdf").disabled = true;
  shown = null;
}

function render(answer, s) {
  clearResults("");
  shown = s;
  const heading = $("results-heading");
  const count = answer.k ? `${answer.total.toLocaleString("en")} nearest` : `${answer.total.toLocaleString("en")} ${answer.total === 1 ? "hit" : "hits"}`;
  const detail = document.createElement("span");
  detail.className = "detail";
  detail.textContent = ` with similarity ≥ ${answer.threshold}${answer.k ? ` (k = ${answer.k})` : ""} in ${answer.library} · ${milliseconds(answer.elapsed_ms)} ms`;
  heading.replaceChildren(document.createTextNode(count), detail);

  const list = $("hits");
  answer.hits.forEach((hit, i) => list.append(card(hit, answer.offset + i + 1, s.smiles)));
  $("download-csv").disabled = $("download-sdf").disabled = answer.total === 0;

  const pager = document.querySelector(".pager");
  pager.hidden = answer.total === 0;
  const last = Math.min(answer.offset + answer.hits.length, answer.total);
  $("page-range").textContent = `${(answer.offset + 1).toLocaleString("en")}–${last.toLocaleString("en")} of ${answer.total.toLocaleString("en")}`;
  $("previous").disabled = s.page <= 1;
  $("next").disabled = last >= answer.total;
}

function card(hit, rank, query) {
  const item = document.createElement("li");
  item.className = "hit";
  const img = document.createElement("img");
  img.alt = "structure of " + hit.id;
  img.width = 240;
  img.height = 130;
  drawInto(img, hit.smiles, query, 240, 160).catch(() => { img.alt = "no drawing of " + hit.id; });

  const body = document.createElement("div");
  body.className = "body";
  const head = document.createElement("div");
  head.className = "head";
  const rankEl = document.createElement("span");
  rankEl.className = "rank";
  rankEl.textContent = rank + ".";
  const id = document.createElement("span");
  id.className = "id";
  id.textContent = hit.id;
  id.title = hit.id;
  const sim = document.createElement("span");
  sim.className = "sim";
  sim.textContent = hit.similarity.toFixed(3);
  sim.title = "Tanimoto similarity " + hit.similarity;
  head.append(rankEl, id, sim);

  const meter = document.createElement("div");
  meter.className = "meter";
  const fill = document.createElement("span");
  fill.style.width = `${Math.round(hit.similarity * 100)}%`;
  meter.append(fill);

  const smiles = document.createElement("div");
  smiles.className = "smiles mono";
  smiles.textContent = hit.smiles;
  smiles.title = hit.smiles;
  body.append(head, meter, smiles);

  const fields = Object.entries(hit.data || {});
  if (fields.length) {
    const dl = document.createElement("dl");
    for (const [key, value] of fields) {
      const dt = document.createElement("dt");
      dt.textContent = key;
      const dd = document.createElement("dd");
      dd.textContent = String(value);
      dd.title = String(value);
      dl.append(dt, dd);
    }
    body.append(dl);
  }
  item.append(img, body);
  return item;
}

async function download(format) {
  if (!shown) return;
  const button = $("download-" + format);
  button.disabled = true;
  try {
    const blob = await api(searchPath(shown.library), { ...searchParams(shown), format }, { blob: true });
    const link = document.createElement("a");
    link.href = URL.createObjectURL(blob);
    link.download = `${shown.library}-hits.${format}`;
    document.body.append(link);
    link.click();
    link.remove();
    setTimeout(() => URL.revokeObjectURL(link.href), 60000);
  } catch (error) {
    showMessage(error);
  } finally {
    button.disabled = false;
  }
}

// ---------------------------------------------------------------- wiring

async function start() {
  const s = stateFromUrl();
  try {
    await loadLibraries();
  } catch (error) {
    showMessage(error);
    return;
  }
  if (!s.library && libraries.length) s.library = libraries[0].name;
  fillForm(s);
  $("smiles").focus();
  if (s.smiles) {
    drawQuery();
    runSearch(s, "none");
  }
}

$("search-form").addEventListener("submit", (event) => {
  event.preventDefault();
  runSearch(stateFromForm(1), "push");
});
$("smiles").addEventListener("input", queryChanged);
$("library").addEventListener("change", () => {
  showFacts();
  if ($("smiles").value.trim()) runSearch(stateFromForm(1), "push");
});
$("sort").addEventListener("change", () => { if (shown) runSearch(stateFromForm(1), "push"); });
$("page-size").addEventListener("change", () => { if (shown) runSearch(stateFromForm(1), "push"); });
$("previous").addEventListener("click", () => runSearch({ ...shown, page: shown.page - 1 }, "push"));
$("next").addEventListener("click", () => runSearch({ ...shown, page: shown.page + 1 }, "push"));
$("download-csv").addEventListener("click", () => download("csv"));
$("download-sdf").addEventListener("click", () => download("sdf"));
$("token-form").addEventListener("submit", (event) => {
  event.preventDefault();
  token = $("token").value.trim();
  localStorage.setItem("kelvaro-token", token);
  $("token-box").hidden = true;
  showMessage(null);
  start();
});
window.addEventListener("popstate", () => {
  const s = stateFromUrl();
  if (!s.library && libraries.length) s.library = libraries[0].name;
  fillForm(s);
  drawQuery();
  if (s.smiles) runSearch(s, "none");
  else { clearResults("No search yet"); showMessage(null); }
});

start();
