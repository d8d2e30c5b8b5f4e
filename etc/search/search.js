// SPDX-License-Identifier: GPL-2.0-or-later
// The search page's script: results as you type, through qelsearch's API,
// a moment after the last key; the address bar kept in step so that reload
// and back show the same search. The page works without it. Served by
// qelsearch at /search.js; no framework.
"use strict";
(function () {
  const box = document.getElementById("q");
  const results = document.getElementById("results");
  if (!box || !results || !window.fetch) return;
  const pageSize = 10;
  let timer = 0;
  let latest = 0;  // the sequence number of the newest request

  function element(tag, className, text) {
    const e = document.createElement(tag);
    if (className) e.className = className;
    if (text !== undefined) e.textContent = text;
    return e;
  }

  // The snippet is HTML that qelsearch escaped, with <mark> around matched
  // words: built from text nodes and marks, never through innerHTML.
  function snippet(html) {
    const p = element("p", "snippet");
    const decode = (s) => s.replace(/&lt;/g, "<").replace(/&gt;/g, ">").replace(/&amp;/g, "&");
    let inMark = false;
    for (const part of html.split(/(<mark>|<\/mark>)/)) {
      if (part === "<mark>") inMark = true;
      else if (part === "</mark>") inMark = false;
      else if (part) p.appendChild(inMark ? element("mark", "", decode(part)) : document.createTextNode(decode(part)));
    }
    return p;
  }

  function pageHref(q, page) {
    return "/?q=" + encodeURIComponent(q) + (page > 1 ? "&page=" + page : "");
  }

  function numberText(n) { return n.toLocaleString("en-US"); }

  function show(q, page, answer) {
    results.replaceChildren();
    const hits = answer.hits.slice(0, pageSize);
    const first = answer.offset + 1, last = answer.offset + hits.length;
    const shown = hits.length ? numberText(first) + "\u2013" + numberText(last) : "0";
    results.appendChild(element("p", "summary", shown + " of about " + numberText(answer.estimatedTotalHits) +
      (answer.estimatedTotalHits === 1 ? " result in " : " results in ") + answer.processingTimeMs.toFixed(1) + " ms"));
    for (const n of answer.notices || []) results.appendChild(element("p", "notice", n));
    const list = element("ol", "hits");
    for (const h of hits) {
      const li = element("li", "hit");
      const title = h.title || h.url;
      if (/^https?:\/\//i.test(h.url) || h.url.startsWith("/")) {
        const a = element("a", "title", title);
        a.href = h.url;
        li.appendChild(a);
      } else {
        li.appendChild(element("span", "title", title));
      }
      li.appendChild(element("div", "url", h.url));
      li.appendChild(snippet(h.snippet));
      list.appendChild(li);
    }
    results.appendChild(list);
    const nav = element("nav", "pages");
    if (page > 1) {
      const a = element("a", "", "\u2190 Previous");
      a.rel = "prev";
      a.href = pageHref(q, page - 1);
      nav.appendChild(a);
    }
    // The service serves offsets up to 10,000: no next page past them.
    if (answer.hits.length > pageSize && answer.offset + pageSize <= 10000) {
      const a = element("a", "", "Next \u2192");
      a.rel = "next";
      a.href = pageHref(q, page + 1);
      nav.appendChild(a);
    }
    results.appendChild(nav);
  }

  function showError(text) {
    results.replaceChildren(element("p", "error", text));
  }

  // A connection that drops (the service restarting, a keep-alive
  // connection closed as it was reused) is tried once more, half a second
  // later, before the page says the service cannot be reached. Null when a
  // newer search began meanwhile.
  async function fetchOnceMore(url, sequence) {
    const options = { headers: { "Accept": "application/json" } };
    try {
      return await fetch(url, options);
    } catch (e) {
      await new Promise((resolve) => setTimeout(resolve, 500));
      if (sequence !== latest) return null;
      return await fetch(url, options);
    }
  }

  async function search(q, page) {
    const sequence = ++latest;
    if (!q.trim()) {
      results.replaceChildren();
      return;
    }
    const offset = (page - 1) * pageSize;
    const url = "/api/search?q=" + encodeURIComponent(q) + "&limit=" + (pageSize + 1) +
      "&offset=" + offset + "&prefix=1";
    let r;
    try {
      r = await fetchOnceMore(url, sequence);
    } catch (e) {
      if (sequence === latest) showError("The search service cannot be reached.");
      return;
    }
    if (!r) return;  // a newer search is under way
    let answer = null;
    try {
      answer = await r.json();
    } catch (e) {
      // not JSON: a proxy's page, or a connection cut mid-answer
    }
    if (sequence !== latest) return;  // a newer search is under way
    if (!r.ok || !answer || !answer.hits) {
      showError((answer && answer.error) || "The search failed (HTTP " + r.status + ").");
      return;
    }
    show(q, page, answer);
  }

  box.addEventListener("input", function () {
    clearTimeout(timer);
    timer = setTimeout(function () {
      const q = box.value;
      // Typing replaces the address rather than adding to the history.
      history.replaceState({ q: q }, "", q.trim() ? pageHref(q, 1) : "/");
      document.title = q.trim() ? q + " \u2013 Search" : "Search";
      search(q, 1);
    }, 150);
  });

  // Words typed before this script ran (a slow load) are searched now, as
  // if typed after.
  const shown = new URLSearchParams(location.search).get("q") || "";
  if (box.value !== shown) box.dispatchEvent(new Event("input"));
  document.documentElement.dataset.searchReady = "1";

  window.addEventListener("popstate", function () {
    const params = new URLSearchParams(location.search);
    const q = params.get("q") || "";
    box.value = q;
    search(q, Math.max(1, parseInt(params.get("page") || "1", 10) || 1));
  });
})();
