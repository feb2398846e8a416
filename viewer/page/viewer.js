// The page of quorvel view: lists the streams the server offers, asks it for
// those chosen, and plots the columns it sends (least and greatest value of
// each channel per pixel column) with uPlot. The frames are those of
// viewer/frame_layout.h, read here field for field.
"use strict";

(function () {
  // What viewer/frame_layout.h gives, by its names: the byte offset of
  // each field of each frame struct, and its size; the frames' kinds, flags
  // and statuses, and the limits of a request. The viewer's tests check
  // every one of them against that header.
  const LAYOUT = {
    list_frame_header: { kind: 0, bytes: 4, size: 8 },
    data_frame_header: { kind: 0, request: 4, blocks: 8, flags: 12, now_ms: 16, size: 24 },
    stream_block_header: {
      stream: 0, channels: 4, columns: 8, markers: 12, column_ms: 16, rate: 24, samples: 32, lost: 40, torn: 48,
      newest_ms: 56, items: 64, status: 68, size: 72,
    },
    marker_record: { time_ms: 0, code: 8, text_bytes: 12, number: 16, size: 24 },
    spectrum_frame_header: { kind: 0, request: 4, stream: 8, channels: 12, bins: 16, zero: 20, bin_hz: 24, size: 32 },
  };
  const WIRE = {
    FRAME_LIST: 1, FRAME_DATA: 2, FRAME_SPECTRUM: 3, DATA_RESET: 1, STATUS_UNREADABLE: 1, STATUS_GONE: 2,
    MAX_REQUEST_STREAMS: 32, MAX_REQUEST_CHANNELS: 64, MIN_COLUMNS: 16, MAX_COLUMNS: 4096, MIN_SPAN_MS: 10,
  };
  const { FRAME_LIST, FRAME_DATA, FRAME_SPECTRUM, DATA_RESET, STATUS_UNREADABLE, STATUS_GONE, MIN_SPAN_MS } = WIRE;
  const MAX_STREAMS = WIRE.MAX_REQUEST_STREAMS;
  const MAX_CHANNELS = WIRE.MAX_REQUEST_CHANNELS;
  const LIST = LAYOUT.list_frame_header;
  const DATA = LAYOUT.data_frame_header;
  const BLOCK = LAYOUT.stream_block_header;
  const MARKER = LAYOUT.marker_record;
  const SPECTRUM = LAYOUT.spectrum_frame_header;
  const LINE_HZ = [50, 60];
  const DEFAULT_CHANNELS = 8;
  const MARKER_ROWS = 500;
  const COLORS = ["#1f77b4", "#d62728", "#2ca02c", "#ff7f0e", "#9467bd", "#8c564b", "#e377c2", "#17becf"];

  const view = {
    streams: [],             // the last LIST
    chosen: new Map(),       // name -> channels asked for
    plots: new Map(),        // name -> plot (see makePlot)
    asked: [],               // the names of the last request, in its order
    markerStreams: [],       // marker streams asked for without a plot: their markers show on every plot
    eventLabels: new Map(),  // name -> {code: label} of the codes its description labels
    markers: [],             // every marker of the window, in time order: {stream, time_ms, code, number, text, key}
    markerKeys: new Set(),   // stream, number, time and code of each marker drawn: drawn once
    tableKeys: new Set(),    // those of the table's rows: a marker is listed once, however often it comes
    startShown: new Set(),   // streams the server named at the start, ticked once when first listed
    oneAxis: new Set(),      // streams drawn on one axis rather than as a montage
    spectra: new Set(),      // streams whose spectrum is shown
    montage: { gain: 1, common: false },  // trace height in rows; one scale for every channel or each its own
    windowMs: 10000,
    paused: false,
    span: null,              // [from, to] in ms of the server's clock while zoomed in: its columns are asked for
    request: 0,
    serverNow: 0,            // ms, from the last DATA frame
    serverNowAt: 0,          // performance.now() when it came
    socket: null,
    // What tests and the benchmark read back.
    stats: { frames: 0, redraws: 0, drawMs: 0, readMs: 0, dataFrames: 0, listFrames: 0, connections: 0 },
    markerArrivals: [],
  };
  window.quorvelView = view;

  const $ = (id) => document.getElementById(id);

  function connect() {
    const socket = new WebSocket("ws://" + location.host + "/ws");
    socket.binaryType = "arraybuffer";
    view.socket = socket;
    socket.onopen = () => {
      view.stats.connections++;
      setConnection("open", "connected");
      sendRequest();
    };
    socket.onclose = (event) => {
      setConnection("closed", "disconnected" + (event.reason ? ": " + event.reason : "") + "; retrying");
      view.socket = null;
      setTimeout(connect, 1000);
    };
    socket.onmessage = (event) => {
      if (!(event.data instanceof ArrayBuffer) || event.data.byteLength < LIST.size) return;
      const frame = new DataView(event.data);
      const kind = frame.getUint32(DATA.kind, true);
      if (kind === FRAME_LIST) readListFrame(frame);
      else if (kind === FRAME_SPECTRUM) readSpectrumFrame(frame);
      else if (kind === FRAME_DATA) {
        // The server sends the next frames once this one is taken in,
        // whatever became of it.
        const started = performance.now();
        try {
          readDataFrame(frame);
        } finally {
          view.stats.readMs += performance.now() - started;
          socket.send('{"taken":1}');
        }
      }
    };
  }

  function setConnection(state, text) {
    const element = $("connection");
    element.className = "state " + state;
    element.textContent = text;
  }

  // The page's request: the streams chosen, their channels, the window and
  // as many columns as the plots are wide.
  function sendRequest() {
    view.request = (view.request + 1) >>> 0;
    const columns = Math.max(WIRE.MIN_COLUMNS, Math.min(WIRE.MAX_COLUMNS, Math.round(plotWidth())));
    const streams = [];
    for (const [name, channels] of view.chosen) {
      if (view.spectra.has(name)) streams.push({ name, channels, spectrum: true });
      else streams.push({ name, channels });
    }
    // Every marker stream not shown is asked for without channels: its
    // markers go on every plot.
    view.markerStreams = view.streams.filter((s) => s.marker_stream && !view.chosen.has(s.name)).map((s) => s.name);
    for (const name of view.markerStreams) if (streams.length < MAX_STREAMS) streams.push({ name, channels: [] });
    view.asked = streams.map((s) => s.name);
    const message = { request: view.request, window_ms: view.windowMs, columns, streams };
    if (view.span) message.span_ms = view.span;
    if (view.socket && view.socket.readyState === WebSocket.OPEN) view.socket.send(JSON.stringify(message));
  }

  function plotWidth() {
    const any = document.querySelector(".plot");
    const width = any ? any.clientWidth : Math.min(window.innerWidth - 40, 900);
    return Math.max(200, width - 10);
  }

  // ---- LIST -------------------------------------------------------------

  function readListFrame(frame) {
    const bytes = frame.getUint32(LIST.bytes, true);
    const text = new TextDecoder().decode(new Uint8Array(frame.buffer, LIST.size, bytes));
    const list = JSON.parse(text);
    view.stats.listFrames++;
    const markerStreams = (streams) => streams.filter((s) => s.marker_stream).map((s) => s.name).join("\n");
    const newMarkerStreams = markerStreams(list.streams) !== markerStreams(view.streams);
    // Each stream is known by its key (its name, unless that is not
    // UTF-8); its name is what the page shows.
    for (const s of list.streams) {
      s.display = s.name;
      s.name = s.key;
    }
    view.streams = list.streams;
    view.eventLabels = new Map(list.streams.map((s) => [s.name, s.events || {}]));
    renderStreams();
    // Streams named when the server started are shown at once, as if ticked.
    let asked = false;
    for (const s of list.streams) {
      if (!s.start_shown || view.startShown.has(s.name)) continue;
      view.startShown.add(s.name);
      if (!view.chosen.has(s.name) && !s.marker_stream && view.chosen.size < MAX_STREAMS) {
        choose(s.name, true, false);
        asked = true;
      }
    }
    if (asked) renderStreams();
    if (asked || newMarkerStreams) sendRequest();
  }

  function cell(row, text, className) {
    const td = row.insertCell();
    setText(td, text);
    if (className) td.className = className;
    return td;
  }

  function setText(td, text) {
    const shown = text === null || text === undefined ? "-" : String(text);
    if (td.textContent !== shown) td.textContent = shown;
  }

  // The rows stay where they are as the list is refreshed, each updated in
  // place, so that a box being ticked is never replaced under the pointer.
  function renderStreams() {
    const body = $("streams").tBodies[0];
    const rows = new Map(Array.from(body.rows, (row) => [row.dataset.name, row]));
    view.streams.forEach((s, index) => {
      let row = rows.get(s.name);
      if (!row) {
        row = document.createElement("tr");
        row.dataset.name = s.name;
        const box = document.createElement("input");
        box.type = "checkbox";
        box.addEventListener("change", () => choose(s.name, box.checked));
        row.insertCell().appendChild(box);
        for (let i = 0; i < 10; i++) row.insertCell();
        row.cells[10].className = "error";
      }
      rows.delete(s.name);
      if (body.rows[index] !== row) body.insertBefore(row, body.rows[index] || null);
      row.cells[0].firstChild.checked = view.chosen.has(s.name);
      const values = [s.display, s.rate, s.items, s.live, s.dead, s.writer_lock, s.latest_number,
        s.lost === null ? null : s.lost + (s.torn ? " (" + s.torn + " torn)" : ""),
        s.shown ? s.shown + (s.shown === 1 ? " page" : " pages") : null, s.error || ""];
      values.forEach((v, i) => setText(row.cells[i + 1], v));
    });
    for (const row of rows.values()) row.remove();
  }

  function choose(name, on, ask = true) {
    const stream = view.streams.find((s) => s.name === name) || { name, items: null };
    if (on && view.chosen.size >= MAX_STREAMS) {
      // The server takes at most 32 streams in one request.
      const box = document.querySelector('#streams tr[data-name="' + CSS.escape(name) + '"] input');
      if (box) box.checked = false;
      showMessage("at most " + MAX_STREAMS + " streams can be shown at once; untick one first");
      return;
    }
    if (on) {
      const items = stream.items === null ? DEFAULT_CHANNELS : stream.items;
      const channels = [];
      for (let c = 0; c < Math.min(items, DEFAULT_CHANNELS); c++) channels.push(c);
      if (channels.length === 0) channels.push(0);
      view.chosen.set(stream.name, channels);
      makePlot(stream.name, channels);
    } else {
      view.chosen.delete(stream.name);
      removePlot(stream.name);
    }
    if (ask) sendRequest();
  }

  function displayName(key) {
    const s = view.streams.find((x) => x.name === key);
    return s ? s.display : key;
  }

  function showMessage(text) {
    const element = $("message");
    element.textContent = text;
    clearTimeout(showMessage.timer);
    showMessage.timer = setTimeout(() => { element.textContent = ""; }, 8000);
  }

  // ---- plots ------------------------------------------------------------

  // A signal of more than one channel is drawn as a montage: each channel
  // on a row of its own, centred on its window's middle, scaled to its row
  // (each by its own range, or all by the largest), labelled on the left.
  function isMontage(name, channels) {
    return channels.length > 1 && !view.oneAxis.has(name);
  }

  function button(text, title, onClick) {
    const b = document.createElement("button");
    b.type = "button";
    b.textContent = text;
    b.title = title;
    b.addEventListener("click", onClick);
    return b;
  }

  function makePlot(name, channels) {
    removePlot(name);
    const montage = isMontage(name, channels);
    const card = document.createElement("div");
    card.className = "plot";
    card.dataset.name = name;
    const title = document.createElement("h3");
    title.textContent = displayName(name);
    const facts = document.createElement("div");
    facts.className = "facts";
    const pick = document.createElement("label");
    pick.textContent = "channels ";
    const input = document.createElement("input");
    input.value = channelsText(channels);
    input.title = "item indexes, such as 0-7 or 0,3,9";
    input.addEventListener("change", () => {
      const picked = parseChannels(input.value);
      const listed = view.streams.find((s) => s.name === name);
      const items = listed && listed.items !== null ? listed.items : null;
      const beyond = picked && items !== null ? picked.filter((c) => c >= items) : [];
      if (!picked || beyond.length > 0) {
        showMessage(!picked ? "channels: item indexes such as 0-7 or 0,3,9 (at most " + MAX_CHANNELS + ", each below 640)"
          : name + " has " + items + " items: no channel " + beyond.join(", "));
        input.value = channelsText(view.chosen.get(name));
        return;
      }
      view.chosen.set(name, picked);
      makePlot(name, picked);
      sendRequest();
    });
    pick.appendChild(input);
    const tools = document.createElement("span");
    tools.className = "tools";
    tools.append(
      button(view.spectra.has(name) ? "hide spectrum" : "spectrum",
        "the power spectral density of the last 4 s of each channel (Welch, computed at the server)", () => {
          if (view.spectra.has(name)) view.spectra.delete(name);
          else view.spectra.add(name);
          makePlot(name, view.chosen.get(name));
          sendRequest();
        }),
      button(montage ? "one axis" : "montage", "draw the channels on one axis, or each on a row of its own", () => {
        if (view.oneAxis.has(name)) view.oneAxis.delete(name);
        else view.oneAxis.add(name);
        makePlot(name, view.chosen.get(name));
        sendRequest();
      }));
    if (montage) {
      tools.append(
        button("\u2212", "smaller traces (key -)", () => setGain(view.montage.gain / 1.25)),
        button("+", "larger traces (key +)", () => setGain(view.montage.gain * 1.25)),
        button(view.montage.common ? "common scale" : "per-channel scale",
          "one scale for every channel, or each channel scaled to its own range (key c)", () => setCommon(!view.montage.common)));
    }
    const chart = document.createElement("div");
    const spectrumChart = document.createElement("div");
    spectrumChart.className = "spectrum";
    card.append(title, facts, pick, tools, chart, spectrumChart);
    $("plots").appendChild(card);

    const plot = {
      name, channels, card, facts,
      keys: [], values: [],   // columns by number, increasing, and their min/max per channel
      columnMs: view.windowMs / 1000,
      stats: null,
      dirty: true,
      inView: !inView,        // until the observer says
      data: null,
      uplot: null,
    };
    const series = [{}];
    const described = (view.streams.find((s) => s.name === name) || {}).channels || [];
    const units = new Set();
    channels.forEach((c, i) => {
      const d = described[c];
      const label = d && d.label ? d.label + (d.unit ? " (" + d.unit + ")" : "") : "item " + c;
      if (d && d.unit) units.add(d.unit);
      series.push({ label, stroke: COLORS[i % COLORS.length], width: 1, spanGaps: true });
    });
    const unit = units.size === 1 ? Array.from(units)[0] : "";
    const rows = channels.length;
    const rowLabels = series.slice(1).map((x) => x.label);
    plot.montage = montage;
    const height = montage ? Math.max(220, 24 * rows + 70) : 220;
    plot.height = height;
    const yAxis = montage
      ? { size: 110, splits: () => rowLabels.map((_, i) => rows - 1 - i), values: (u, splits) => splits.map((v) => rowLabels[rows - 1 - v]),
          grid: { show: false } }
      : { size: 64, label: unit || undefined, labelSize: unit ? 18 : 0 };
    const yScale = montage
      ? { range: () => [-0.6, rows - 0.4] }
      : { range: (u, min, max) => (min === null || max === null ? [0, 1] : min === max ? [min - 1, max + 1] : [min - (max - min) * 0.05, max + (max - min) * 0.05]) };
    plot.uplot = new uPlot({
      width: plotWidth(),
      height,
      series,
      legend: { show: true, live: false },
      scales: { x: { time: false }, y: yScale },
      axes: [{ values: (u, ticks) => ticks.map((t) => ((t * 1000 - view.serverNow) / 1000).toFixed(1) + " s") }, yAxis],
      cursor: { drag: { x: true, y: false } },
      hooks: {
        setSelect: [(u) => { if (u.select.width > 0) zoom(u); }],
        draw: [(u) => drawMarkers(u)],
      },
    }, emptyData(channels.length), chart);
    if (view.spectra.has(name)) {
      plot.spectrum = new uPlot({
        width: plotWidth(),
        height: 200,
        series: series.map((x, i) => (i === 0 ? {} : { label: x.label, stroke: x.stroke, width: 1, spanGaps: true })),
        legend: { show: false },
        scales: { x: { time: false }, y: { distr: 3 } },
        axes: [{ values: (u, ticks) => ticks.map((t) => t + " Hz") }, { size: 64, label: unit ? unit + "\u00b2/Hz" : "power/Hz", labelSize: 18, values: (u, ticks) => ticks.map(powerTick) }],
        cursor: { drag: { x: true, y: false } },
        hooks: { draw: [(u) => drawLineFrequency(u)] },
      }, emptyData(channels.length), spectrumChart);
    }
    view.plots.set(name, plot);
    if (inView) inView.observe(card);
    return plot;
  }

  // A log axis spans decades: below 0.01 and from 10^5 on, powers of ten, never a value rounded to 0.
  function powerTick(t) {
    if (t == null) return "";
    const size = Math.abs(t);
    if (size === 0 || (size >= 0.01 && size < 1e5)) return t.toLocaleString("en-US", { maximumSignificantDigits: 3 });
    return t.toExponential(0).replace("e+", "e");
  }

  // The mains line and its first harmonics, where most of a lab's noise is.
  function drawLineFrequency(u) {
    const ctx = u.ctx;
    ctx.save();
    ctx.setLineDash([4 * devicePixelRatio, 3 * devicePixelRatio]);
    ctx.strokeStyle = "rgba(80, 80, 80, 0.7)";
    ctx.fillStyle = "#4a5160";
    ctx.font = Math.round(10 * devicePixelRatio) + "px system-ui, sans-serif";
    for (const hz of LINE_HZ) {
      if (hz < u.scales.x.min || hz > u.scales.x.max) continue;
      const x = Math.round(u.valToPos(hz, "x", true)) + 0.5;
      ctx.beginPath();
      ctx.moveTo(x, u.bbox.top);
      ctx.lineTo(x, u.bbox.top + u.bbox.height);
      ctx.stroke();
      ctx.fillText(hz + " Hz", x + 3, u.bbox.top + (hz === 50 ? 11 : 23) * devicePixelRatio);
    }
    ctx.restore();
  }

  function readSpectrumFrame(frame) {
    if (frame.getUint32(SPECTRUM.request, true) !== view.request) return;
    const stream = frame.getUint32(SPECTRUM.stream, true);
    const channels = frame.getUint32(SPECTRUM.channels, true);
    const bins = frame.getUint32(SPECTRUM.bins, true);
    const binHz = frame.getFloat64(SPECTRUM.bin_hz, true);
    const plot = view.plots.get(view.asked[stream]);
    if (!plot || !plot.spectrum) return;
    const data = [Float64Array.from({ length: bins }, (_, k) => k * binHz)];
    for (let c = 0; c < channels; c++) {
      const y = new Array(bins);
      for (let k = 0; k < bins; k++) {
        const v = frame.getFloat32(SPECTRUM.size + 4 * (c * bins + k), true);
        y[k] = v > 0 ? v : null;
      }
      data.push(y);
    }
    plot.spectrumData = data;
    plot.spectrum.setData(data);
  }
  view.spectrumPeak = (name, channel) => {
    const plot = view.plots.get(name);
    const data = plot && plot.spectrumData;
    if (!data || data[0].length === 0) return null;
    let best = 1;
    for (let k = 1; k < data[0].length; k++) if ((data[channel + 1][k] || 0) > (data[channel + 1][best] || 0)) best = k;
    return data[0][best];
  };

  function removePlot(name) {
    const plot = view.plots.get(name);
    if (!plot) return;
    if (inView) inView.unobserve(plot.card);
    plot.uplot.destroy();
    if (plot.spectrum) plot.spectrum.destroy();
    plot.card.remove();
    view.plots.delete(name);
  }

  function emptyData(channels) {
    const data = [[]];
    for (let c = 0; c < channels; c++) data.push([]);
    return data;
  }

  function channelsText(channels) {
    return channels.join(",");
  }

  // "0-7,12" -> [0..7, 12]; null when it is no list of item indexes.
  function parseChannels(text) {
    const out = [];
    for (const part of text.split(",")) {
      const m = /^\s*(\d+)\s*(?:-\s*(\d+)\s*)?$/.exec(part);
      if (!m) return null;
      const from = Number(m[1]);
      const to = m[2] === undefined ? from : Number(m[2]);
      if (to < from || to > 639) return null;
      for (let c = from; c <= to; c++) if (!out.includes(c)) out.push(c);
    }
    return out.length > 0 && out.length <= MAX_CHANNELS ? out : null;
  }

  // Every stream's markers as labelled vertical lines on every plot: a
  // marker stream's codes and texts show over the streams they mark. A
  // label that would run into the one before it is left out (the table
  // keeps every marker).
  function drawMarkers(u) {
    const ctx = u.ctx;
    const min = u.scales.x.min;
    const max = u.scales.x.max;
    ctx.save();
    ctx.lineWidth = 1;
    ctx.strokeStyle = "rgba(179, 38, 30, 0.8)";
    ctx.fillStyle = "#b3261e";
    ctx.font = Math.round(11 * devicePixelRatio) + "px system-ui, sans-serif";
    let labelEnd = -Infinity;
    let labels = 0;
    for (const m of view.markers) {
      const t = m.time_ms / 1000;
      if (t < min || t > max) continue;
      const x = Math.round(u.valToPos(t, "x", true)) + 0.5;
      ctx.beginPath();
      ctx.moveTo(x, u.bbox.top);
      ctx.lineTo(x, u.bbox.top + u.bbox.height);
      ctx.stroke();
      const text = markerLabel(m);
      if (x + 3 < labelEnd) continue;
      ctx.fillText(text, x + 3, u.bbox.top + 12 * devicePixelRatio);
      labelEnd = x + 3 + ctx.measureText(text).width + 4 * devicePixelRatio;
      labels++;
    }
    ctx.restore();
    u.markerLabels = labels;
  }

  function markerLabel(m) {
    const text = m.text ? m.text : codeText(m);
    return text.length > 40 ? text.slice(0, 39) + "\u2026" : text;
  }

  // A code, and beside it its label when the stream's description gives one.
  function codeText(m) {
    const label = (view.eventLabels.get(m.stream) || {})[m.code];
    return label ? m.code + " " + label : String(m.code);
  }

  // ---- DATA -------------------------------------------------------------

  function readDataFrame(frame) {
    const request = frame.getUint32(DATA.request, true);
    if (request !== view.request) return;  // an answer to a request replaced since
    const blocks = frame.getUint32(DATA.blocks, true);
    const flags = frame.getUint32(DATA.flags, true);
    view.serverNow = frame.getFloat64(DATA.now_ms, true);
    view.serverNowAt = performance.now();
    view.stats.dataFrames++;
    const names = view.asked;
    if (flags & DATA_RESET) {
      for (const plot of view.plots.values()) {
        plot.keys = [];
        plot.values = [];
      }
    }
    let at = DATA.size;
    for (let b = 0; b < blocks; b++) {
      const stream = frame.getUint32(at + BLOCK.stream, true);
      const channels = frame.getUint32(at + BLOCK.channels, true);
      const columns = frame.getUint32(at + BLOCK.columns, true);
      const markers = frame.getUint32(at + BLOCK.markers, true);
      const stats = {
        columnMs: frame.getFloat64(at + BLOCK.column_ms, true),
        rate: frame.getFloat64(at + BLOCK.rate, true),
        samples: Number(frame.getBigUint64(at + BLOCK.samples, true)),
        lost: Number(frame.getBigUint64(at + BLOCK.lost, true)),
        torn: Number(frame.getBigUint64(at + BLOCK.torn, true)),
        newestMs: frame.getFloat64(at + BLOCK.newest_ms, true),
        items: frame.getUint32(at + BLOCK.items, true),
        status: frame.getUint32(at + BLOCK.status, true),
      };
      at += BLOCK.size;
      const numbers = at;
      at += 8 * columns;
      const values = at;
      at += 4 * 2 * channels * columns;
      const plot = view.plots.get(names[stream]);
      if (plot) {
        plot.stats = stats;
        plot.columnMs = stats.columnMs;
        for (let i = 0; i < columns; i++) {
          const k = Number(frame.getBigInt64(numbers + 8 * i, true));
          const v = new Float32Array(2 * channels);
          for (let j = 0; j < 2 * channels; j++) v[j] = frame.getFloat32(values + 4 * (2 * channels * i + j), true);
          putColumn(plot, k, v);
        }
      }
      for (let i = 0; i < markers; i++) {
        const textBytes = frame.getUint32(at + MARKER.text_bytes, true);
        const m = {
          stream: names[stream],
          time_ms: frame.getFloat64(at + MARKER.time_ms, true),
          code: frame.getInt32(at + MARKER.code, true),
          number: Number(frame.getBigUint64(at + MARKER.number, true)),
          text: textBytes ? new TextDecoder().decode(new Uint8Array(frame.buffer, at + MARKER.size, textBytes)) : "",
        };
        at += MARKER.size + textBytes;
        if (m.stream !== undefined) addMarker(m);
      }
      if (plot) {
        prune(plot);
        plot.dirty = true;
      }
    }
  }

  // Columns arrive in order; the one being filled comes again as it grows.
  function putColumn(plot, k, v) {
    const keys = plot.keys;
    const last = keys.length - 1;
    if (last < 0 || k > keys[last]) {
      keys.push(k);
      plot.values.push(v);
      return;
    }
    let i = last;
    while (i > 0 && keys[i] > k) i--;
    if (keys[i] === k) plot.values[i] = v;
    else {
      const at = keys[i] < k ? i + 1 : i;
      keys.splice(at, 0, k);
      plot.values.splice(at, 0, v);
    }
  }

  function prune(plot) {
    if (plot.keys.length === 0) return;
    const oldest = plot.keys[plot.keys.length - 1] - Math.ceil(view.windowMs / plot.columnMs) - 1;
    let drop = 0;
    while (drop < plot.keys.length && plot.keys[drop] < oldest) drop++;
    if (drop > 0) {
      plot.keys.splice(0, drop);
      plot.values.splice(0, drop);
    }
  }

  // Markers older than two windows are let go of, from the plots and from
  // the keys that keep the table free of repeats; the table keeps its rows.
  function pruneMarkers() {
    const from = view.serverNow - 2 * view.windowMs;
    let drop = 0;
    while (drop < view.markers.length && view.markers[drop].time_ms < from) drop++;
    for (const m of view.markers.splice(0, drop)) view.markerKeys.delete(m.key);
  }

  // A marker the page already has (a new request's answer brings the
  // window's markers again) is left out; the others go in, in time order.
  // The table remembers its rows for as long as it keeps them, so that one
  // let go of by the plots and brought again by a longer window is not
  // listed twice.
  function addMarker(m) {
    m.key = m.stream + "\u0000" + m.number + "\u0000" + m.time_ms + "\u0000" + m.code;
    if (!view.tableKeys.has(m.key)) addMarkerRow(m);
    if (view.markerKeys.has(m.key)) return;
    view.markerKeys.add(m.key);
    let i = view.markers.length;
    while (i > 0 && view.markers[i - 1].time_ms > m.time_ms) i--;
    view.markers.splice(i, 0, m);
    pruneMarkers();
    for (const plot of view.plots.values()) plot.dirty = true;
  }

  // The table lists the newest first, by time.
  function addMarkerRow(m) {
    const body = $("markers").tBodies[0];
    let at = 0;
    while (at < body.rows.length && Number(body.rows[at].dataset.time) > m.time_ms) at++;
    if (at >= MARKER_ROWS) return;  // older than every row the table keeps
    view.markerArrivals.push({ stream: m.stream, code: m.code, number: m.number, time_ms: m.time_ms, arrived: Date.now() });
    if (view.markerArrivals.length > 10000) view.markerArrivals.splice(0, 5000);
    const row = body.insertRow(at);
    row.dataset.key = m.key;
    view.tableKeys.add(m.key);
    row.dataset.code = String(m.code);
    row.dataset.time = String(m.time_ms);
    cell(row, (m.time_ms / 1000).toFixed(3) + " s");
    cell(row, displayName(m.stream));
    cell(row, codeText(m));
    cell(row, m.number);
    cell(row, m.text, "text");
    while (body.rows.length > MARKER_ROWS) {
      view.tableKeys.delete(body.rows[body.rows.length - 1].dataset.key);
      body.deleteRow(body.rows.length - 1);
    }
  }

  // The columns as uPlot data: each column twice on the x axis, at its
  // least and its greatest value, so one line draws the whole envelope. The
  // arrays are refilled in place while their length stays (it does once a
  // window is full), so that drawing makes no garbage.
  function chartData(plot) {
    const n = plot.keys.length;
    const channels = plot.channels.length;
    let data = plot.data;
    if (!data || data[0].length !== 2 * n) {
      data = [new Float64Array(2 * n)];
      for (let c = 0; c < channels; c++) data.push(new Array(2 * n));
      plot.data = data;
    }
    const x = data[0];
    for (let i = 0; i < n; i++) {
      const t = ((plot.keys[i] + 0.5) * plot.columnMs) / 1000;
      x[2 * i] = t;
      x[2 * i + 1] = t;
      const v = plot.values[i];
      for (let c = 0; c < channels; c++) {
        const lo = v[2 * c];
        const hi = v[2 * c + 1];
        const y = data[c + 1];
        y[2 * i] = Number.isNaN(lo) ? null : lo;
        y[2 * i + 1] = Number.isNaN(hi) ? null : hi;
      }
    }
    return data;
  }

  function showFacts(plot) {
    const s = plot.stats;
    if (!s) return;
    const now = view.serverNow + (performance.now() - view.serverNowAt);
    const age = s.newestMs < 0 ? "none yet" : Math.max(0, now - s.newestMs).toFixed(0) + " ms";
    const parts = [
      "rate <b>" + s.rate.toFixed(1) + "/s</b>",
      "samples <b>" + s.samples + "</b>",
      "items <b>" + s.items + "</b>",
      '<span class="' + (s.lost ? "bad" : "") + '">lost <b>' + s.lost + "</b></span>",
      '<span class="' + (s.torn ? "bad" : "") + '">torn <b>' + s.torn + "</b></span>",
      "newest sample <b>" + age + "</b> ago",
    ];
    const listed = view.streams.find((x) => x.name === plot.name);
    if (listed && listed.other_layout) parts.push('<span class="bad">other layout <b>' + listed.other_layout + "</b> (not plotted)</span>");
    if (s.status === STATUS_UNREADABLE) parts.push('<span class="bad">cannot be read (see the streams list)</span>');
    if (s.status === STATUS_GONE) parts.push('<span class="bad gone">gone: the stream was removed; it is read on when made anew</span>');
    const html = parts.join(" · ");
    if (plot.factsHtml !== html) plot.facts.innerHTML = plot.factsHtml = html;
  }

  // Draws what changed in the plots in view, once per animation frame; the
  // facts under the plots four times a second. A plot scrolled out of view
  // keeps its columns and is drawn again the frame it comes back.
  let factsShown = 0;
  function frame() {
    const started = performance.now();
    view.stats.frames++;
    const facts = started - factsShown >= 250;
    if (facts) factsShown = started;
    let drew = false;
    for (const plot of view.plots.values()) {
      if (facts) showFacts(plot);
      // Paused, the plots stay as they are; zoomed in, they show the span's
      // columns as they come.
      if (!plot.inView || !drawable(plot)) continue;
      draw(plot);
      drew = true;
    }
    if (drew) {
      const took = performance.now() - started;
      view.stats.redraws++;
      view.stats.drawMs += took;
    }
    requestAnimationFrame(frame);
  }

  function drawable(plot) {
    return !view.paused || (view.span && plot.dirty);
  }

  function draw(plot) {
    const now = view.serverNow + (performance.now() - view.serverNowAt);
    const [from, to] = view.span || [now - view.windowMs, now];
    // One draw for both changes, here and now rather than after the frame.
    plot.uplot.batch(() => {
      if (plot.dirty) {
        const raw = chartData(plot);
        plot.uplot.setData(plot.montage ? montageData(plot, raw) : raw, false);
        plot.dirty = false;
      }
      plot.uplot.setScale("x", { min: from / 1000, max: to / 1000 });
    });
  }

  // Which plots are in view: only those are drawn each frame.
  const inView = typeof IntersectionObserver === "undefined" ? null : new IntersectionObserver((entries) => {
    for (const entry of entries) {
      const plot = view.plots.get(entry.target.dataset.name);
      if (plot && plot.card === entry.target) plot.inView = entry.isIntersecting;
    }
  });

  function setPaused(paused) {
    view.paused = paused;
    $("pause").textContent = paused ? "Live" : "Pause";
    if (!paused && view.span) {
      view.span = null;
      sendRequest();
    }
  }

  // A span dragged across a plot: every plot shows it, paused, and the
  // server is asked for its columns, as fine as the plots are wide (not
  // the window's columns magnified).
  function zoom(u) {
    const from = u.posToVal(u.select.left, "x") * 1000;
    const to = Math.max(u.posToVal(u.select.left + u.select.width, "x") * 1000, from + MIN_SPAN_MS);
    u.setSelect({ left: 0, top: 0, width: 0, height: 0 }, false);
    setPaused(true);
    view.span = [from, to];
    for (const plot of view.plots.values()) plot.dirty = true;
    sendRequest();
  }

  function plotData(name) {
    const plot = view.plots.get(name);
    if (plot && plot.dirty && drawable(plot)) draw(plot);  // one out of view is drawn only when asked
    return plot && plot.data ? plot.data.map((series) => Array.from(series)) : plot ? plot.uplot.data.map((x) => Array.from(x)) : null;
  }
  view.plotData = plotData;
  view.markerLabels = () => view.markers.map(markerLabel);

  // Where each channel's trace lies on the canvas: [top, bottom] in pixels.
  view.traceRows = (name) => {
    const plot = view.plots.get(name);
    if (!plot) return null;
    if (plot.dirty && drawable(plot)) draw(plot);
    const u = plot.uplot;
    return u.data.slice(1).map((y) => {
      const v = Array.from(y).filter((x) => x !== null && x !== undefined);
      if (v.length === 0) return null;
      return [u.valToPos(Math.max(...v), "y"), u.valToPos(Math.min(...v), "y")];
    });
  };

  function setGain(gain) {
    view.montage.gain = Math.min(50, Math.max(0.05, gain));
    for (const plot of view.plots.values()) plot.dirty = true;
  }

  function setCommon(common) {
    view.montage.common = common;
    for (const plot of view.plots.values()) {
      plot.dirty = true;
      const b = plot.card.querySelector(".tools button:last-child");
      if (plot.montage && b) b.textContent = common ? "common scale" : "per-channel scale";
    }
  }

  // The montage's data: each channel moved to its row.
  function montageData(plot, raw) {
    const channels = plot.channels.length;
    let shown = plot.shown;
    if (!shown || shown[0] !== raw[0] || shown[1].length !== raw[1].length) {
      shown = [raw[0]];
      for (let c = 0; c < channels; c++) shown.push(new Array(raw[0].length));
      plot.shown = shown;
    }
    const lo = new Array(channels).fill(Infinity);
    const hi = new Array(channels).fill(-Infinity);
    for (let c = 0; c < channels; c++) {
      for (const v of raw[c + 1]) {
        if (v === null) continue;
        if (v < lo[c]) lo[c] = v;
        if (v > hi[c]) hi[c] = v;
      }
    }
    let widest = 0;
    for (let c = 0; c < channels; c++) if (hi[c] > lo[c]) widest = Math.max(widest, hi[c] - lo[c]);
    for (let c = 0; c < channels; c++) {
      const range = view.montage.common ? widest : hi[c] - lo[c];
      const k = range > 0 ? (0.8 * view.montage.gain) / range : 0;
      const middle = (lo[c] + hi[c]) / 2;
      const row = channels - 1 - c;
      const from = raw[c + 1];
      const to = shown[c + 1];
      for (let i = 0; i < from.length; i++) to[i] = from[i] === null ? null : row + (from[i] - middle) * k;
    }
    return shown;
  }

  document.addEventListener("DOMContentLoaded", () => {
    $("window").addEventListener("change", (e) => {
      view.windowMs = Number(e.target.value);
      view.span = null;
      setPaused(false);
      sendRequest();
    });
    $("pause").addEventListener("click", () => setPaused(!view.paused));
    document.addEventListener("keydown", (e) => {
      if (e.target instanceof HTMLInputElement || e.target instanceof HTMLSelectElement) return;
      if (e.key === "+" || e.key === "=") setGain(view.montage.gain * 1.25);
      else if (e.key === "-") setGain(view.montage.gain / 1.25);
      else if (e.key === "c") setCommon(!view.montage.common);
    });
    window.addEventListener("resize", () => {
      for (const plot of view.plots.values()) {
        plot.uplot.setSize({ width: plotWidth(), height: plot.height });
        if (plot.spectrum) plot.spectrum.setSize({ width: plotWidth(), height: 200 });
      }
      sendRequest();
    });
    connect();
    requestAnimationFrame(frame);
  });
})();
