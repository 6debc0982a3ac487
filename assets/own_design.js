"use strict";
// The runtime of a design of the DJ's own, put first into its page by Cuewire. It reads the
// page's event stream (/events) as the built-in page does, fills the design's placeholders
// (elements with data-cuewire="artist", "title", "album", "label", "genre", "year", "bpm",
// "key", "details" or "cover", a list with data-cuewire="history"), always as text, and hands
// every event to the design's own script through window.cuewire.on(kind, handler):
//   "track"   what plays: {artist, title, coverUrl, album, label, genre, year, bpm, key}
//   "history" the set's tracks before the one now, newest first (as /history.json has them)
//   "look"    the look saved on the settings page
//   "test"    the settings page's test card: {artist, title, coverUrl, seconds}
// A handler that throws is reported in the console and changes nothing for the others.
(function () {
  const kinds = ["track", "history", "look", "test"];
  const handlers = { track: [], history: [], look: [], test: [] };
  const last = { track: null, history: null, look: null };
  function deliver(fn, value) {
    try { fn(value); } catch (err) { console.error("cuewire design:", err); }
  }
  function emit(kind, value) {
    if (kind !== "test") last[kind] = value;
    handlers[kind].forEach(function (fn) { deliver(fn, value); });
  }
  window.cuewire = Object.freeze({
    // A handler added late gets what came before it at once (the test card excepted).
    on: function (kind, fn) {
      if (!kinds.includes(kind) || typeof fn !== "function") return;
      handlers[kind].push(fn);
      if (kind !== "test" && last[kind] !== null) deliver(fn, last[kind]);
    },
    track: function () { return last.track; },
    history: function () { return last.history || []; }
  });

  const root = document.documentElement;
  const text = function (v) { return typeof v === "string" ? v : ""; };
  function detail(track, name) {
    const v = track[name];
    if (name === "bpm") return typeof v === "number" && v > 0 ? Math.round(v * 10) / 10 + "\u00a0BPM" : "";
    if (name === "year") return typeof v === "number" && v > 0 ? String(v) : "";
    return text(v).trim();
  }
  function detailsLine(track) {
    return ["album", "label", "genre", "year", "bpm", "key"].map(function (n) { return detail(track, n); })
      .filter(function (s) { return s !== ""; }).join(" \u00b7 ");
  }
  // A cover from the DJ's own files comes from this page's own address, as on the built-in page.
  function coverSource(url) {
    const own = /^https?:\/\/[^\/?#]+(\/cover\/[0-9a-f]{32})$/.exec(url || "");
    return own ? own[1] : /^https?:\/\//i.test(url || "") ? url : "";
  }
  function fill(scope, track) {
    scope.querySelectorAll("[data-cuewire]").forEach(function (e) {
      const name = e.getAttribute("data-cuewire");
      if (name === "history") return;
      if (name === "cover") {
        const src = coverSource(track.coverUrl);
        if (e.tagName === "IMG") {
          if (src) { if (e.getAttribute("src") !== src) e.src = src; } else e.removeAttribute("src");
        }
        e.classList.toggle("cuewire-nocover", !src);
        return;
      }
      const value = name === "artist" || name === "title" ? text(track[name]) : name === "details" ? detailsLine(track)
        : detail(track, name);
      if (e.textContent !== value) e.textContent = value;
    });
  }
  // Each earlier track into the list: its <template> child once per track, else an item.
  function fillHistory(tracks) {
    document.querySelectorAll("[data-cuewire=history]").forEach(function (list) {
      const template = list.querySelector("template");
      const most = Number(list.getAttribute("data-cuewire-count")) || 4;
      const items = tracks.slice(0, most).map(function (t) {
        if (template) {
          const piece = document.createElement("div");
          piece.append(template.content.cloneNode(true));
          fill(piece, t);
          return Array.from(piece.childNodes);
        }
        const li = document.createElement("li");
        li.textContent = text(t.artist) + " \u2013 " + text(t.title);
        return [li];
      });
      const keep = template ? [template] : [];
      list.replaceChildren.apply(list, keep.concat([].concat.apply([], items)));
    });
  }

  let shown = null;
  let testTimer = 0;
  function show(track, isTest) {
    const key = text(track.artist) + "\n" + text(track.title);
    fill(document, track);
    root.classList.toggle("cuewire-playing", key !== "\n");
    root.classList.toggle("cuewire-test", !!isTest);
    if (key !== shown) {
      // A class for the design's own arrival: taken off and put back, so it starts again.
      root.classList.remove("cuewire-fresh");
      void root.offsetWidth;
      root.classList.add("cuewire-fresh");
      shown = key;
    }
  }
  let asked = 0;
  function askHistory(track) {
    const mine = ++asked;
    fetch("/history.json", { cache: "no-store" }).then(function (r) { return r.json(); }).then(function (h) {
      if (mine !== asked) return;
      const tracks = Array.isArray(h.tracks) ? h.tracks : [];
      const now = tracks.length && tracks[0].artist === text(track.artist) && tracks[0].title === text(track.title);
      const earlier = tracks.slice(now ? 1 : 0);
      fillHistory(earlier);
      emit("history", earlier);
    }).catch(function () { /* the next track asks again */ });
  }

  function start() {
    const events = new EventSource("/events");
    let playing = null;
    events.addEventListener("look", function (e) {
      try {
        const look = JSON.parse(e.data);
        // The setting named another design for this source: the page it names now.
        if (!new URLSearchParams(location.search).has("design") && look.design !== window.cuewireDesign) {
          location.reload();
          return;
        }
        emit("look", look);
      } catch (err) { /* a broken event changes nothing */ }
    });
    events.onmessage = function (e) {
      try {
        const next = JSON.parse(e.data);
        const newTrack = !playing || next.artist !== playing.artist || next.title !== playing.title;
        playing = next;
        if (!testTimer) show(playing, false);
        emit("track", playing);
        if (newTrack) askHistory(playing);
      } catch (err) { /* a broken event changes nothing */ }
    };
    events.addEventListener("test", function (e) {
      try {
        const test = JSON.parse(e.data);
        show(test, true);
        emit("test", test);
        clearTimeout(testTimer);
        testTimer = setTimeout(function () { testTimer = 0; if (playing) show(playing, false); }, (test.seconds || 6) * 1000);
      } catch (err) { /* a broken event changes nothing */ }
    });
    // The design's files changed on disk: the page as they are now.
    events.addEventListener("files", function (e) {
      try {
        if (JSON.parse(e.data).changed.includes(window.cuewireDesign)) location.reload();
      } catch (err) { /* a broken event changes nothing */ }
    });
  }
  if (document.readyState === "loading") document.addEventListener("DOMContentLoaded", start);
  else start();
})();
