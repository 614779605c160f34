// The administration page's program: the one request function, the start of the page (first-run
// setup, passwordless local sessions, sign-in and sign-out), the live status over /api/live and
// the rendering of the host status that every panel shares. Text reaches the page only through
// textContent; nothing received is ever parsed as markup. Nothing is kept across page loads.
"use strict";
(function adminPage() {
  const REQUEST_DEADLINE_MS = 96000;
  const FIREWALL_REQUEST_DEADLINE_MS = 201000;
  const LIVE_CONNECT_DEADLINE_MS = 10000;
  const LIVE_RECONNECT_DELAY_MS = 1000;
  const LIVE_RECONNECT_MULTIPLIER = 2;
  const LIVE_RECONNECT_MAX_EXPONENT = 5;
  const LIVE_RECONNECT_MAX_DELAY_MS = 30000;
  const LIVE_UNAUTHORIZED_CLOSE = 4401;
  const LIVE_TRANSIENT_FIELDS = ["bytes_sent", "bytes_received", "relays", "expires_in_millis",
    "file_transfer_frames_refused"];
  const LIVE_RECONNECT_NOTICE = "Connection to your host was interrupted. Reconnecting automatically…";
  const LIVE_TOO_MANY_NOTICE = "Too many administration windows are open. Close one, and this page reconnects automatically.";
  const BYTE_BASE = 1024;
  const BYTE_UNITS = ["B", "KiB", "MiB", "GiB", "TiB", "PiB", "EiB"];
  // After the host ended a passwordless session, the page opens a new one at most this often, so
  // that two pages on one passwordless host do not take the session from each other without end.
  const LOCAL_SESSION_REOPEN_MS = 30000;

  const $ = (id) => document.getElementById(id);
  const secure = window.location.protocol === "https:";

  let csrf = "";
  let running = false;
  let controlsBusy = false;
  let localWithoutPassword = false;
  let claimToken = "";
  let pendingSetupToken;
  let administrationLoading = false;
  let liveLoop = null;
  let liveStatusKey = null;
  let liveDevicesKey = null;
  let hostStartup = "";
  let lastLocalReopen = -Infinity;
  let reopenTimer = null;

  class RequestError extends Error {
    constructor(message, status, code) {
      super(message);
      this.status = status;
      this.code = code;
    }
  }

  const SETTINGS_PATHS = ["/api/host-name", "/api/home-network", "/api/dns", "/api/access", "/api/network",
    "/api/firewall", "/api/password-access", "/api/file-sharing"];

  async function readJson(response) {
    try {
      return await response.json();
    } catch (error) {
      return null;
    }
  }

  async function request(path, body, write = false, signal) {
    const deadline = new AbortController();
    const timer = window.setTimeout(() => deadline.abort(new DOMException("timeout", "TimeoutError")),
      path === "/api/firewall" ? FIREWALL_REQUEST_DEADLINE_MS : REQUEST_DEADLINE_MS);
    const abort = () => deadline.abort(signal.reason);
    if (signal) signal.addEventListener("abort", abort, { once: true });
    const options = { method: write ? "POST" : "GET", credentials: "same-origin", cache: "no-store",
      signal: deadline.signal };
    if (write) {
      options.headers = { "content-type": "application/json", "x-ostrevane-csrf": csrf };
      options.body = JSON.stringify(body === undefined ? {} : body);
    }
    let response;
    try {
      response = await window.fetch(path, options);
    } catch (error) {
      if (deadline.signal.aborted && deadline.signal.reason instanceof DOMException &&
          deadline.signal.reason.name === "TimeoutError") {
        throw new DOMException("timeout", "TimeoutError");
      }
      throw error;
    } finally {
      window.clearTimeout(timer);
      if (signal) signal.removeEventListener("abort", abort);
    }
    const status = response.status;
    if (!response.ok && path === "/api/setup/password") {
      const answer = await readJson(response);
      throw new RequestError(answer && typeof answer.message === "string" ? answer.message
        : "Your password could not be saved. Try again.", status);
    }
    if (status === 401) {
      signedOut();
      throw new RequestError(path === "/api/login"
        ? "That administration password was not recognized. Please try again."
        : "Your session has ended. Please sign in with your administration password.", status);
    }
    if (!response.ok && path.startsWith("/api/devices")) {
      const answer = await readJson(response);
      if (answer && answer.error) throw new RequestError(String(answer.message), status, answer.error);
      throw new RequestError(status === 429 ? "Too many attempts. Please wait a minute and try again."
        : "The device action could not complete. Live updates will reconnect automatically.", status);
    }
    if (!response.ok && SETTINGS_PATHS.includes(path)) {
      const answer = await readJson(response);
      if (answer && typeof answer.message === "string") throw new RequestError(answer.message);
      if (status === 422) {
        throw new RequestError(path === "/api/host-name"
          ? "Choose a short host name without line breaks or control characters."
          : "Enter valid IP addresses, separated by commas. Hostnames and URLs are not supported.");
      }
    }
    if (!response.ok) {
      let sentence = "The action could not complete. Live updates will reconnect automatically.";
      if (status === 503 && path === "/api/start") {
        sentence = "Ostrevane could not start the VPN. Review the details below and copy the support report if you need help.";
      } else if (status === 429) {
        sentence = "Too many attempts. Please wait a minute and try again.";
      } else if (status === 409) {
        sentence = "Another host action is in progress. Wait for it to finish and try again.";
      }
      throw new RequestError(sentence, status);
    }
    if (status === 204) return undefined;
    return response.json();
  }

  function announce(text) {
    const notice = $("notice");
    notice.textContent = text || "";
    notice.hidden = !text;
  }

  function failureSentence(error) {
    if (error instanceof DOMException && error.name === "TimeoutError") {
      return "Your host took too long to respond. Live updates will reconnect automatically.";
    }
    if (error instanceof TypeError) return "Could not reach your host. Check the network connection and try again.";
    return error && error.message ? error.message : "The action could not complete. Live updates will reconnect automatically.";
  }

  async function act(button, task) {
    if (button) {
      button.disabled = true;
      button.setAttribute("aria-busy", "true");
    }
    announce("");
    try {
      await task();
    } catch (error) {
      announce(failureSentence(error));
    } finally {
      if (button) {
        button.disabled = false;
        button.removeAttribute("aria-busy");
      }
      renderToggle();
      updateDevicePairingControls();
    }
  }

  function showLoginPanel(view) {
    $("host-panel").hidden = true;
    $("login-panel").hidden = false;
    $("logout").hidden = true;
    $("login-form").hidden = view !== "login";
    $("setup-form").hidden = view !== "setup";
    $("setup-pending").hidden = view !== "pending";
    $("local-reopen").hidden = view !== "reopen";
    $("login-help").hidden = view !== "login";
  }

  function showSetup(token, command) {
    if (!secure && token) claimToken = token;
    if (claimToken) {
      showLoginPanel("setup");
      $("setup-without-password").focus();
      return;
    }
    showLoginPanel("pending");
    let text;
    if (secure) {
      text = "Finish administration setup on the computer that runs Ostrevane. A password is required to sign in from another device.";
    } else if (command) {
      text = "Finish administration setup using the command below, then open Ostrevane again.";
    } else {
      text = "Open Ostrevane from the Start menu or your Applications folder to finish setup. You can choose a password or continue without one on this computer.";
    }
    $("setup-pending-text").textContent = text;
    const shown = !secure && typeof command === "string" && command.length > 0;
    $("setup-command").textContent = shown ? command : "";
    $("setup-command").hidden = !shown;
  }

  function signedOut() {
    csrf = "";
    // A notice of the signed-in page (the reconnect notice of a restarted host) is no longer true;
    // a failure that signed the page out is announced after this by its action.
    announce("");
    forgetAccountCard();
    if (copyToastTimer !== null) window.clearTimeout(copyToastTimer);
    copyToastTimer = null;
    $("copy-toast").hidden = true;
    closeHostNameEditor(false);
    $("host-name-result").hidden = true;
    // Without a password there is no password to ask for: the page says it opens again by itself.
    showLoginPanel(localWithoutPassword ? "reopen" : "login");
    stopPairingEvents();
    forgetDevices();
    if (localWithoutPassword) {
      // The host ended this passwordless session (another page opened one): take it back at most
      // once per interval, so that two pages do not displace each other for ever.
      if (reopenTimer !== null) return;  // one re-open is already planned
      const now = performance.now();
      const wait = Math.max(0, lastLocalReopen + LOCAL_SESSION_REOPEN_MS - now);
      reopenTimer = window.setTimeout(() => {
        reopenTimer = null;
        lastLocalReopen = performance.now();
        loadAdministration();
      }, wait);
    }
  }

  async function loadAdministration(token) {
    pendingSetupToken = token;
    if (administrationLoading) return;
    administrationLoading = true;
    document.documentElement.dataset.loading = "true";
    stopPairingEvents();
    try {
      let again = true;
      while (again) {
        again = false;
        const taken = pendingSetupToken;
        pendingSetupToken = undefined;
        try {
          const setup = await request("/api/setup");
          localWithoutPassword = setup.local_without_password === true && !secure;
          if (setup.required === true) {
            stopPairingEvents();
            showSetup(taken, setup.command);
            announce("");
          } else {
            if (localWithoutPassword) {
              // Opening the page counts as the first opening: the re-open after another page took
              // the session waits its interval from here, not from never.
              lastLocalReopen = performance.now();
              await request("/api/local-session", undefined, true);
            }
            const status = await request("/api/status");
            display(status, !$("host-panel").hidden);
            announce("");
          }
        } catch (error) {
          if (pendingSetupToken !== undefined) {
            again = true;
          } else if (!(error instanceof RequestError && error.status === 401)) {
            announce("Could not reach your host. Check that Ostrevane is running.");
          }
        }
        if (pendingSetupToken !== undefined) again = true;
      }
    } finally {
      administrationLoading = false;
      delete document.documentElement.dataset.loading;
    }
    startPairingEvents();
  }

  // The account-link state's texts for the state card, while the host is not linked.
  const ACCOUNT_LINK_TEXTS = {
    unlinked: { pill: "Not linked", headline: "Link this host to your Ostrevane account to start.",
      message: "Add this host on the Ostrevane website with the public ID or QR code below." },
    unrecognised: { pill: "Link again", headline: "Link this host to your Ostrevane account again.",
      message: "Ostrevane no longer recognises this host, so VPN access is paused. Add it again with the public ID or QR code below; your devices and settings stay on this computer." },
  };
  function accountLinkState(data) {
    if (data.account_linked) return "linked";
    return data.account_unrecognised ? "unrecognised" : "unlinked";
  }

  function formatNumber(value) {
    return Number(value || 0).toLocaleString(undefined, { maximumFractionDigits: 1 });
  }
  function formatBytes(value) {
    const bytes = Number(value) || 0;
    const unit = bytes > 0 ? Math.min(6, Math.floor(Math.log(bytes) / Math.log(BYTE_BASE))) : 0;
    return formatNumber(bytes / Math.pow(BYTE_BASE, unit)) + " " + BYTE_UNITS[unit];
  }

  function renderTraffic(data) {
    const sent = Number(data.bytes_sent) || 0;
    const received = Number(data.bytes_received) || 0;
    const total = sent + received;
    $("relays").textContent = formatNumber(data.relays);
    $("sent").textContent = formatBytes(sent);
    $("received").textContent = formatBytes(received);
    $("total").textContent = formatBytes(total);
    const percent = (share) => share.toLocaleString(undefined, { style: "percent", maximumFractionDigits: 1 }) + " of traffic";
    const sentShare = total > 0 ? sent / total : 0;
    const receivedShare = total > 0 ? received / total : 0;
    $("sent-share").textContent = total > 0 ? percent(sentShare) : "No data sent yet";
    $("received-share").textContent = total > 0 ? percent(receivedShare) : "No data received yet";
    $("sent-ring").setAttribute("stroke-dasharray", `${sentShare * 100} 100`);
    $("received-ring").setAttribute("stroke-dasharray", `${receivedShare * 100} 100`);
    $("received-ring").setAttribute("stroke-dashoffset", `${-sentShare * 100}`);
    $("updated").textContent = "Live · " + new Date().toLocaleTimeString(undefined,
      { hour: "numeric", minute: "2-digit", second: "2-digit" });
    $("usage-context").textContent = (total > 0 ? "Sent and received traffic measured by this host. "
      : "Your usage will appear here when VPN traffic flows. ") + "Updates automatically. Counters reset when the VPN starts again.";
  }

  let lastState = "";
  let linked = false;
  function renderToggle() {
    const toggle = $("toggle");
    const stopping = lastState === "stopping";
    toggle.textContent = stopping ? "Stopping…" : running ? "Stop VPN" : "Start VPN";
    toggle.className = "button " + (linked ? "primary" : "quiet");
    toggle.disabled = controlsBusy || stopping;
  }

  const LIFECYCLE_HELP = {
    linux_system: " The Linux service starts your host automatically.",
    linux_user: " Your systemd user service starts your host automatically.",
    windows_service: " The Windows service starts your host with Windows.",
    windows_sign_in: " Your host starts when you sign in to Windows; open Ostrevane from Start to come back here.",
    macos_sign_in: " Your host starts when you sign in to your Mac; open Ostrevane from Applications to come back here.",
  };

  function display(data, preserveEdits = false) {
    // 1.
    const network = data.home_network && typeof data.home_network === "object" ? data.home_network : {};
    homeNetworkSummary = { interface: typeof network.interface === "string" && network.interface ? network.interface : null,
      networks: Array.isArray(network.networks) ? network.networks.map(String) : [] };
    renderHomeNetwork();
    renderHostName(data);
    // 2.
    csrf = typeof data.csrf === "string" ? data.csrf : "";
    // 3.
    renderSettings(data, preserveEdits);
    running = ["running", "starting", "stopping"].includes(data.state);
    // 4.
    $("login-panel").hidden = true;
    $("host-panel").hidden = false;
    $("logout").hidden = localWithoutPassword;
    // 5.
    statusRendered = true;
    lastStatus = data;
    renderDevicePairing(data.home_pairing && typeof data.home_pairing === "object" ? data.home_pairing : null);
    // 6. to 8. The state card.
    const state = String(data.state);
    lastState = state;
    linked = data.account_linked === true;
    const link = ACCOUNT_LINK_TEXTS[accountLinkState(data)];
    const pill = $("state");
    pill.textContent = state === "error" ? "Needs attention" : !linked ? link.pill : state;
    pill.dataset.running = String(state === "running" && linked);
    pill.dataset.state = state;
    let title;
    if (state === "error") title = "Your host needs attention.";
    else if (!linked) title = link.headline;
    else if (state === "running") title = "Your home is within reach.";
    else if (state === "stopped") title = "The VPN is stopped.";
    else title = "Your host is " + state + ".";
    $("state-title").textContent = title;
    let message;
    if (state === "error") message = data.message;
    else if (!linked) message = link.message;
    else if (state === "running") message = "";
    else message = data.message;
    message = typeof message === "string" ? message : "";
    $("message").textContent = message;
    $("message").hidden = message === "";
    renderLinkIdentity(data.identity);
    renderAccountPairing(data);
    // 9.
    const command = typeof data.pairing_code_command === "string" ? data.pairing_code_command : "";
    $("pairing-code-command").textContent = command;
    $("ssh-pairing").hidden = command === "";
    hostStartup = typeof data.startup === "string" ? data.startup : "";
    // 10.
    $("lifecycle-help").textContent = "Stopping the VPN leaves this administration page available." +
      (LIFECYCLE_HELP[hostStartup] || "");
    // 11.
    if (data.pending_account_pairing) document.title = "PIN ready · Ostrevane";
    else if (data.home_pairing && data.home_pairing.state === "comparing" && !data.home_pairing.client_approved) {
      document.title = "Compare code · Ostrevane";
    } else if (state === "error") document.title = "Needs attention · Ostrevane";
    else document.title = "Home Host · Ostrevane";
    // 12.
    $("forwarding-mode").textContent = data.host_forwarding !== "kernel" ? "Forwarding: userspace"
      : hostStartup === "windows_service" ? "Forwarding: native TUN" : "Forwarding: Linux kernel";
    // 13. and 14.
    renderTraffic(data);
    renderToggle();
    // 15.
    $("admin-url").textContent = data.lan_administration_url || data.administration_url || "";
    // 16. to 18.
    const lanOn = typeof data.allowed_network === "string";
    $("privacy-transport").textContent = localWithoutPassword
      ? "Private administration. No password on this computer."
      : secure ? "Private by design. Password protected. Served over HTTPS."
        : lanOn ? "Private by design. Password protected. Home-network access uses HTTPS."
          : "Private by design. Password protected. Only this computer can connect.";
    $("footer-transport").textContent = secure ? "Private administration · HTTPS"
      : lanOn ? "Private administration · Home network over HTTPS" : "Private administration · This computer only";
    let access;
    if (localWithoutPassword) {
      access = "Administration opens without a password on this computer. Anyone using this computer can manage the host. Other devices cannot sign in without an administration password.";
    } else if (lanOn) {
      access = "Administration stays available on this computer and your selected home subnet. Home-network access uses HTTPS with this host’s own certificate and requires sign-in. Compare its fingerprint before trusting it.";
    } else {
      access = "Only this computer can open administration. It listens on the private loopback address and requires your administration sign-in. No certificate installation is needed." +
        (hostStartup === "linux_system" || hostStartup === "linux_user" || hostStartup === "linux_foreground"
          ? " From another computer you can also reach it through an SSH tunnel." : "");
    }
    $("access-description").textContent = access;
    $("allowed-network").textContent = lanOn ? data.allowed_network : "";
    $("network-detail").hidden = !lanOn;
    updateSettingsControls();
    // 19.
    if (!preserveEdits) {
      // A host without these routes yet (501) has nothing to show: no failure to report.
      const missing = (error) => error instanceof RequestError && error.status === 501;
      request("/api/network").then(renderNetwork, (error) => {
        if (!missing(error)) announce(failureSentence(error));
      });
      loadHomeConnections().catch((error) => {
        if (!missing(error)) result("home-network-result", "error", failureSentence(error));
      });
    }
    startPairingEvents();
  }

  // The JSON text of a value with the transient fields left out at any depth.
  function comparisonKey(value) {
    return JSON.stringify(value, (key, field) => (LIVE_TRANSIENT_FIELDS.includes(key) ? undefined : field));
  }

  function displayLive(message) {
    const { devices, ...status } = message;
    const statusKey = comparisonKey(status);
    if (statusKey !== liveStatusKey) {
      display(status, true);
      liveStatusKey = statusKey;
    } else {
      renderTraffic(status);
    }
    const devicesKey = JSON.stringify(devices === undefined ? null : devices);
    if (devicesKey !== liveDevicesKey) {
      liveDevicesKey = devicesKey;
      hostDevices = Array.isArray(devices) ? devices : [];
      if (confirmingRemoval !== null && !hostDevices.some((device) => device.identity === confirmingRemoval)) {
        confirmingRemoval = null;
      }
      renderDevices();
    }
  }

  function stopPairingEvents() {
    if (liveLoop) liveLoop.abort();
    liveLoop = null;
    liveStatusKey = null;
    liveDevicesKey = null;
  }

  // One attempt: resolves with whether the socket was ever open.
  function liveAttempt(loop, onMessage) {
    return new Promise((resolve) => {
      const scheme = secure ? "wss" : "ws";
      const socket = new WebSocket(`${scheme}://${window.location.host}/api/live`);
      let opened = false;
      const deadline = window.setTimeout(() => socket.close(), LIVE_CONNECT_DEADLINE_MS);
      const onAbort = () => socket.close();
      loop.signal.addEventListener("abort", onAbort, { once: true });
      socket.onopen = () => {
        window.clearTimeout(deadline);
        opened = true;
        pairingRevisionFloor = null;  // a restarted host counts its revisions from the start again
      };
      socket.onmessage = (event) => {
        if (loop.signal.aborted || liveLoop !== loop || $("host-panel").hidden) return;
        try {
          onMessage(JSON.parse(event.data));
        } catch (error) {
          announce("Your host sent an invalid live update. Reconnecting automatically…");
          socket.close();
        }
      };
      socket.onclose = (event) => {
        window.clearTimeout(deadline);
        loop.signal.removeEventListener("abort", onAbort);
        if (event.code === LIVE_UNAUTHORIZED_CLOSE && !loop.signal.aborted) signedOut();
        resolve(opened);
      };
    });
  }

  function startPairingEvents() {
    if (liveLoop || administrationLoading || $("host-panel").hidden || document.visibilityState === "hidden") return;
    const loop = new AbortController();
    liveLoop = loop;
    (async () => {
      let failures = 0;
      while (!loop.signal.aborted && !$("host-panel").hidden) {
        let processed = false;
        const opened = await liveAttempt(loop, (message) => {
          displayLive(message);
          processed = true;
          failures = 0;
          if ([LIVE_RECONNECT_NOTICE, LIVE_TOO_MANY_NOTICE].includes($("notice").textContent)) announce("");
        });
        if (loop.signal.aborted || $("host-panel").hidden) break;
        let refusedByHost = false;
        if (!opened && !processed) {
          // A refused upgrade looks like any broken connection here; ask the host once whether
          // the session still holds, so that a 401 signs the page out instead of retrying for ever.
          try {
            await request("/api/status", undefined, false, loop.signal);
            // The host answers and the session holds, yet the stream was refused: the host's
            // limit of live streams, one per open administration window.
            refusedByHost = true;
          } catch (error) {
            if (loop.signal.aborted || $("host-panel").hidden) break;
          }
          if (loop.signal.aborted || $("host-panel").hidden) break;
        }
        failures = Math.min(failures + 1, LIVE_RECONNECT_MAX_EXPONENT + 1);
        announce(refusedByHost ? LIVE_TOO_MANY_NOTICE : LIVE_RECONNECT_NOTICE);
        const delay = Math.min(LIVE_RECONNECT_MAX_DELAY_MS,
          LIVE_RECONNECT_DELAY_MS * Math.pow(LIVE_RECONNECT_MULTIPLIER, failures - 1));
        await new Promise((resolve) => {
          const timer = window.setTimeout(resolve, delay);
          loop.signal.addEventListener("abort", () => {
            window.clearTimeout(timer);
            resolve();
          }, { once: true });
        });
      }
    })().catch(() => {
      if (!loop.signal.aborted) announce("Live host status could not connect. Check that Ostrevane is running.");
    }).finally(() => {
      if (liveLoop === loop) liveLoop = null;
    });
  }


  // QR codes arrive as SVG text. Only the few elements and attributes a QR picture needs are
  // kept, and the values of those attributes must be plain: a paint that is a url(), or a number
  // that is not a number, could make the page fetch a foreign resource, so it drops the image.
  const SVG_NAMESPACE = "http://www.w3.org/2000/svg";
  const QR_ELEMENTS = ["svg", "path", "rect", "g"];
  const QR_ATTRIBUTES = ["xmlns", "version", "width", "height", "viewBox", "shape-rendering", "fill", "d", "x", "y",
    "stroke"];
  const QR_PAINT = /^(none|#[0-9a-fA-F]{3}|#[0-9a-fA-F]{4}|#[0-9a-fA-F]{6}|#[0-9a-fA-F]{8})$/;
  const QR_NUMBER = "[-+]?(\\d+(\\.\\d*)?|\\.\\d+)([eE][-+]?\\d+)?";
  const QR_LENGTH = new RegExp("^" + QR_NUMBER + "%?$");
  const QR_VIEW_BOX = new RegExp("^\\s*" + QR_NUMBER + "([\\s,]+" + QR_NUMBER + "){3}\\s*$");
  const QR_VALUES = {
    xmlns: (value) => value === SVG_NAMESPACE,
    version: (value) => /^\d+(\.\d+)?$/.test(value),
    width: (value) => QR_LENGTH.test(value),
    height: (value) => QR_LENGTH.test(value),
    x: (value) => QR_LENGTH.test(value),
    y: (value) => QR_LENGTH.test(value),
    viewBox: (value) => QR_VIEW_BOX.test(value),
    "shape-rendering": (value) => ["auto", "optimizeSpeed", "crispEdges", "geometricPrecision"].includes(value),
    fill: (value) => QR_PAINT.test(value),
    stroke: (value) => QR_PAINT.test(value),
    d: (value) => /^[MmLlHhVvCcSsQqTtAaZz0-9.,+\-eE\s]*$/.test(value),
  };

  function sanitizedQr(svg) {
    if (typeof svg !== "string" || svg === "") return null;
    const parsed = new DOMParser().parseFromString(svg, "image/svg+xml");
    const root = parsed.documentElement;
    if (!root || root.namespaceURI !== SVG_NAMESPACE || root.localName !== "svg") return null;
    for (const element of [root, ...root.querySelectorAll("*")]) {
      if (element.namespaceURI !== SVG_NAMESPACE || !QR_ELEMENTS.includes(element.localName)) return null;
      for (const attribute of [...element.attributes]) {
        const name = attribute.name;
        if (!QR_ATTRIBUTES.includes(name)) {
          element.removeAttributeNode(attribute);
        } else if (!QR_VALUES[name](attribute.value)) {
          return null;
        }
      }
    }
    root.setAttribute("aria-hidden", "true");
    root.setAttribute("focusable", "false");
    return document.importNode(root, true);
  }

  function showQr(holder, svg) {
    const picture = sanitizedQr(svg);
    holder.replaceChildren(...(picture ? [picture] : []));
    return picture !== null;
  }

  async function copyText(text) {
    if (!navigator.clipboard || typeof navigator.clipboard.writeText !== "function") throw new Error("no clipboard");
    await navigator.clipboard.writeText(text);
  }

  // The devices card: pairing a new device and the list of the devices allowed on this host.
  const PRODUCT_WEBSITE_ORIGIN = "https://account.ostrevane.com";
  const PAIRING_COUNTDOWN_INTERVAL_MS = 1000;
  const PAIRING_RESULT_DURATION_MS = 10000;
  const COMPARISON_CODE_GROUP = 4;
  const IDENTITY_PREFIX_CHARACTERS = 12;
  const IDENTITY_SUFFIX_CHARACTERS = 6;
  const ACTIVE_PAIRING_PHASES = ["inviting", "comparing"];
  const ACCOUNT_HOSTS_LINK = { text: "Open your account ↗", href: PRODUCT_WEBSITE_ORIGIN + "/account/hosts" };
  const PAIRING_FAILURES = {
    account_not_linked: { text: "This host is not linked to your Ostrevane account, so this device was not added. Link the host, then pair the device again.", link: ACCOUNT_HOSTS_LINK },
    identity_ownership: { text: "This device is already registered with another home host or Ostrevane account, so it was not added here. Remove it there first, then pair it again." },
    registration_unavailable: { text: "Ostrevane could not confirm the registration in time, so no device was added. Check this host’s internet connection and try again." },
    rejected: { text: "Ostrevane declined to register this device, so it was not added. Try again, or contact support if it keeps happening." },
  };

  let statusRendered = false;
  let lastStatus = null;
  let devicePairingState = null;
  let pairingRendered = false;
  let pairingRevisionFloor = null;
  let pageInvitation = null;
  let pairingStarting = false;
  let pairingActivity = false;
  let pairingResultTimer = null;
  let countdownTimer = null;
  let countdownDeadline = 0;
  let rememberedClient = null;
  let focusedPairId = null;
  let deviceRequestBusy = false;
  let hostDevices = null;
  let confirmingRemoval = null;

  function currentInvitation() {
    const pairing = devicePairingState;
    return pageInvitation && pairing && pairing.state === "inviting" &&
      pairing.invitation_id === pageInvitation.invitation_id ? pageInvitation : null;
  }

  function devicePairingGate() {
    if (!statusRendered || !lastStatus) return { text: "Checking whether this host can add a device…" };
    if (lastStatus.account_linked !== true) {
      return { text: "Link this host to your Ostrevane account before adding a device.", link: ACCOUNT_HOSTS_LINK };
    }
    if (lastStatus.state !== "running") {
      return { text: lastStatus.state === "starting"
        ? "Your host is still starting. You can add a device as soon as it is running."
        : "Start the VPN to add a device. Pairing runs through your running host." };
    }
    if (!devicePairingState) return { text: "Device pairing is not available yet. Waiting for live host status…" };
    return null;
  }

  function showLink(element, link) {
    element.textContent = link ? link.text : "";
    if (link) element.href = link.href;
    else element.removeAttribute("href");
    element.hidden = !link;
  }

  function updateDevicePairingControls() {
    const phase = devicePairingState ? devicePairingState.state : "idle";
    const active = ACTIVE_PAIRING_PHASES.includes(phase);
    const gate = devicePairingGate();
    let help;
    let link = null;
    if (pairingStarting) help = "Preparing your pairing code… The QR code and copyable text will appear here.";
    else if (phase === "inviting") help = "Scan the pairing code on your device, or stop pairing to close it.";
    else if (phase === "comparing") help = "Confirm the comparison code on the connecting device.";
    else if (gate) {
      help = gate.text;
      link = gate.link || null;
    } else help = "Ready when your new device is. The pairing code stays valid for a few minutes.";
    $("device-pairing-reason").textContent = help;
    showLink($("device-pairing-link"), link);
    const add = $("add-device");
    add.disabled = deviceRequestBusy || controlsBusy || active || gate !== null || pairingStarting;
    add.textContent = pairingStarting ? "Preparing code…" : "Add device +";
    $("cancel-device-pairing").disabled = phase !== "inviting" || deviceRequestBusy;
    $("copy-device-invitation").disabled = phase !== "inviting" || currentInvitation() === null;
    $("reject-device").disabled = phase !== "comparing" || deviceRequestBusy;
  }

  function formatCountdown() {
    const remaining = Math.ceil((countdownDeadline - Date.now()) / 1000);
    const text = remaining > 0 ? Math.floor(remaining / 60) + ":" + String(remaining % 60).padStart(2, "0") : "a moment";
    $("device-invitation-countdown").textContent = text;
    $("device-comparison-countdown").textContent = text;
  }

  function scheduleCountdown(pairing) {
    if (countdownTimer !== null) window.clearInterval(countdownTimer);
    countdownTimer = null;
    if (!pairing || !ACTIVE_PAIRING_PHASES.includes(pairing.state) || typeof pairing.expires_in_millis !== "number") return;
    countdownDeadline = Date.now() + pairing.expires_in_millis;
    formatCountdown();
    countdownTimer = window.setInterval(formatCountdown, PAIRING_COUNTDOWN_INTERVAL_MS);
  }

  function groupedCode(code) {
    const text = typeof code === "string" ? code : "";
    const groups = [];
    for (let i = 0; i < text.length; i += COMPARISON_CODE_GROUP) groups.push(text.slice(i, i + COMPARISON_CODE_GROUP));
    return groups.join(" ");
  }

  function pairingOutcome(pairing) {
    switch (pairing && pairing.state) {
      case "paired": {
        const name = rememberedClient && rememberedClient.pairId === pairing.pair_id && rememberedClient.name
          ? rememberedClient.name + " is" : "Your device is";
        return { state: "success", text: name + " registered with Ostrevane and allowed on this host. Finish setup in the Ostrevane app on the device before connecting." };
      }
      case "rejected":
        return { state: "error", text: "Pairing was rejected or cancelled on this host or on the device. No device was added." };
      case "expired":
        return { state: "error", text: "The pairing code expired before pairing finished. No device was added." };
      case "failed": {
        const known = PAIRING_FAILURES[pairing.failure];
        if (known) return { state: "error", text: known.text, link: known.link };
        const message = typeof pairing.failure_message === "string" && pairing.failure_message
          ? pairing.failure_message : "Pairing could not finish.";
        return { state: "error", text: message + " No device was added." };
      }
      default:
        return null;
    }
  }

  function dismissDevicePairingResult() {
    if (pairingResultTimer !== null) window.clearTimeout(pairingResultTimer);
    pairingResultTimer = null;
    const result = $("device-pairing-result");
    const hadFocus = result.contains(document.activeElement);
    result.hidden = true;
    delete result.dataset.state;
    $("device-pairing-result-text").textContent = "";
    showLink($("device-pairing-result-link"), null);
    $("device-pairing-live").textContent = "";
    if (hadFocus) ($("add-device").disabled ? $("registered-devices-title") : $("add-device")).focus();
  }

  function pairingAnnouncement(pairing) {
    if (!pairing) return "";
    if (pairing.state === "inviting") return "Pairing code ready. Scan or paste it on your new device.";
    if (pairing.state === "comparing") {
      return pairing.client_approved ? "Confirmed on the device. Registering it with Ostrevane."
        : String(pairing.client_name || "") + " wants to join. Enter verification code " +
          groupedCode(pairing.verification_code) + " on the connecting device.";
    }
    return "";
  }

  function renderDevicePairing(pairing, force = false) {
    if (pairing && pairingRevisionFloor !== null && Number(pairing.revision) < pairingRevisionFloor) return;
    pairingRevisionFloor = pairing ? Number(pairing.revision) : null;
    const previous = devicePairingState;
    const changed = force || !pairingRendered || !previous !== !pairing ||
      (previous && pairing && (previous.revision !== pairing.revision || previous.state !== pairing.state));
    devicePairingState = pairing || null;
    pairingRendered = true;
    if (!changed) {
      updateDevicePairingControls();
      return;
    }
    const phase = pairing ? pairing.state : "idle";
    if (ACTIVE_PAIRING_PHASES.includes(phase)) pairingActivity = true;
    scheduleCountdown(pairing);
    // The invitation: its code only on the page that started it.
    const invitation = currentInvitation();
    $("device-invitation").hidden = phase !== "inviting" || (pairingStarting && !pageInvitation);
    $("device-invitation-copy").hidden = invitation === null;
    $("device-invitation-guidance").textContent = invitation
      ? "Open the Ostrevane app on the device you want to add, then scan this code or paste the code text. Share it with that device only."
      : "A pairing code is already shown in another administration session. Use that session, stop pairing here, or wait for the code to expire.";
    const qr = $("device-invitation-qr");
    qr.hidden = !(invitation && showQr(qr, invitation.qr_svg));
    if (!invitation) qr.replaceChildren();
    $("device-invitation-text").value = invitation && typeof invitation.invitation === "string" ? invitation.invitation : "";
    // The comparison.
    const comparing = phase === "comparing";
    $("device-confirmation").hidden = !comparing;
    $("device-pairing-client").textContent = comparing ? String(pairing.client_name || "") : "";
    $("device-pairing-pin").textContent = comparing ? groupedCode(pairing.verification_code) : "";
    const progress = $("device-approval-progress");
    progress.hidden = !comparing;
    progress.textContent = !comparing ? "" : pairing.client_approved ? "Confirmed on the device. Registering it with Ostrevane…"
      : "Waiting for the verification code on the connecting device…";
    if (comparing) {
      rememberedClient = { pairId: pairing.pair_id, name: typeof pairing.client_name === "string" ? pairing.client_name : "" };
      if (focusedPairId !== pairing.pair_id) {
        focusedPairId = pairing.pair_id;
        $("device-confirmation").focus();
      }
    }
    // The outcome, only of a pairing this page watched.
    const outcome = pairingStarting ? null : pairingOutcome(pairing);
    let heldBack = false;
    if (outcome && pairingActivity) {
      pairingActivity = false;
      const focusWasOnConfirmation = $("device-confirmation").contains(document.activeElement) ||
        (previous && previous.state === "comparing" && document.activeElement === document.body);
      dismissDevicePairingResult();
      const result = $("device-pairing-result");
      result.dataset.state = outcome.state;
      $("device-pairing-result-text").textContent = outcome.text;
      showLink($("device-pairing-result-link"), outcome.link || null);
      result.hidden = false;
      if (focusWasOnConfirmation) result.focus();
      if (outcome.state === "success") {
        pairingResultTimer = window.setTimeout(dismissDevicePairingResult, PAIRING_RESULT_DURATION_MS);
      }
    } else if (outcome) {
      heldBack = true;
    } else {
      if (!pairingStarting && !ACTIVE_PAIRING_PHASES.includes(phase)) pairingActivity = false;
      dismissDevicePairingResult();
    }
    if (previous && !pairingStarting && !heldBack) {
      $("device-pairing-live").textContent = outcome ? outcome.text : pairingAnnouncement(pairing);
    }
    if (phase === "inviting") $("device-action-error").hidden = true;
    updateDevicePairingControls();
  }

  function deviceFailureText(error) {
    if (error instanceof DOMException && error.name === "TimeoutError") {
      return "Your host took too long to respond. Live updates will reconnect automatically.";
    }
    if (error instanceof TypeError) return "Could not reach your host. Check the network connection and try again.";
    return failureSentence(error);
  }

  async function devicePairingAction(button, task) {
    if (deviceRequestBusy) return;
    deviceRequestBusy = true;
    button.setAttribute("aria-busy", "true");
    $("device-action-error").hidden = true;
    updateDevicePairingControls();
    try {
      await task();
    } catch (error) {
      if (!(error instanceof RequestError && error.status === 401)) {
        const line = $("device-action-error");
        line.textContent = deviceFailureText(error);
        line.dataset.state = "error";
        line.hidden = false;
      }
    } finally {
      deviceRequestBusy = false;
      button.removeAttribute("aria-busy");
      updateDevicePairingControls();
    }
  }

  async function openPairingCode() {
    const phase = devicePairingState ? devicePairingState.state : "idle";
    if (deviceRequestBusy || controlsBusy || devicePairingGate() || ACTIVE_PAIRING_PHASES.includes(phase)) return;
    pairingStarting = true;
    pageInvitation = null;
    renderDevicePairing(devicePairingState, true);
    $("device-pairing-live").textContent = "Preparing your pairing code…";
    await devicePairingAction($("add-device"), async () => {
      const answer = await request("/api/devices/pairing", {}, true);
      pageInvitation = answer;
      if (answer && answer.pairing) renderDevicePairing(answer.pairing);
    });
    pairingStarting = false;
    renderDevicePairing(devicePairingState, true);
    const current = devicePairingState;
    const shownResult = !$("device-pairing-result").hidden;
    $("device-pairing-live").textContent = current && ACTIVE_PAIRING_PHASES.includes(current.state)
      ? pairingAnnouncement(current) : shownResult ? $("device-pairing-result-text").textContent : "";
    if (currentInvitation()) $("copy-device-invitation").focus();
  }

  function shortIdentity(identity) {
    return identity.length > IDENTITY_PREFIX_CHARACTERS + IDENTITY_SUFFIX_CHARACTERS
      ? identity.slice(0, IDENTITY_PREFIX_CHARACTERS) + "…" + identity.slice(-IDENTITY_SUFFIX_CHARACTERS) : identity;
  }

  function deviceFeedback(state, text) {
    const feedback = $("registered-devices-feedback");
    feedback.textContent = text || "";
    if (state) feedback.dataset.state = state;
    else delete feedback.dataset.state;
    feedback.hidden = !text;
  }

  function deviceButton(label, kind, onClick) {
    const button = document.createElement("button");
    button.type = "button";
    button.className = "button " + kind;
    button.textContent = label;
    button.addEventListener("click", onClick);
    return button;
  }

  function focusRowButton(identity, role) {
    for (const row of $("registered-device-list").children) {
      if (row.dataset.identity === identity) {
        const button = row.querySelector(`[data-role="${role}"]`);
        if (button) button.focus();
      }
    }
  }

  function renderDevices() {
    const list = $("registered-device-list");
    const devices = Array.isArray(hostDevices) ? hostDevices : [];
    const rows = devices.map((device) => {
      const identity = typeof device.identity === "string" ? device.identity : "";
      const name = typeof device.display_name === "string" ? device.display_name : "";
      const row = document.createElement("li");
      row.className = "device-row";
      row.dataset.identity = identity;
      const label = document.createElement("div");
      const title = document.createElement("strong");
      title.textContent = name;
      const id = document.createElement("code");
      id.className = "device-identity";
      id.textContent = shortIdentity(identity);
      id.title = identity;
      id.setAttribute("aria-label", "Device identity " + identity);
      label.append(title, " ", id);
      const pill = document.createElement("span");
      pill.className = "pill";
      const confirmed = device.confirmed === true;
      pill.textContent = !confirmed ? "Registration pending" : device.connected === true ? "Connected" : "Allowed";
      pill.dataset.running = String(confirmed && device.connected === true);
      const actions = document.createElement("div");
      actions.className = "device-actions";
      if (confirmingRemoval === identity) {
        row.dataset.confirming = "true";
        const question = document.createElement("p");
        question.textContent = "Remove " + name + "? It is disconnected right away and has to pair again to come back.";
        const remove = deviceButton("Remove device", "primary", () => removeDevice(identity, name, row));
        remove.dataset.role = "confirm";
        const keep = deviceButton("Keep device", "quiet", () => keepDevice(identity));
        keep.dataset.role = "keep";
        row.addEventListener("keydown", (event) => {
          if (event.key === "Escape") keepDevice(identity);
        });
        actions.append(question, remove, keep);
      } else {
        const copy = deviceButton("Copy ID", "quiet", async () => {
          try {
            await copyText(identity);
            deviceFeedback("success", "Identity of " + name + " copied.");
          } catch (error) {
            deviceFeedback("error", "Your browser could not copy this identity. Hover over it to read the full value.");
          }
        });
        const remove = deviceButton("Remove", "quiet", () => {
          confirmingRemoval = identity;
          deviceFeedback(null, "");
          renderDevices();
          focusRowButton(identity, "confirm");
        });
        remove.dataset.role = "remove";
        actions.append(copy, remove);
      }
      row.append(label, pill, actions);
      return row;
    });
    list.replaceChildren(...rows);
    const empty = $("registered-devices-empty");
    empty.hidden = rows.length > 0;
    empty.textContent = hostDevices === null ? "Saved devices are unavailable right now. Waiting for live host status…"
      : "No devices are allowed on this host yet. Choose Add device to pair your first one.";
  }

  function keepDevice(identity) {
    confirmingRemoval = null;
    renderDevices();
    focusRowButton(identity, "remove");
  }

  async function removeDevice(identity, name, row) {
    if (deviceRequestBusy) return;
    deviceRequestBusy = true;
    for (const button of row.querySelectorAll("button")) button.disabled = true;
    updateDevicePairingControls();
    try {
      const answer = await request("/api/devices/" + encodeURIComponent(identity) + "/remove", {}, true);
      confirmingRemoval = null;
      if (answer && Array.isArray(answer.devices)) hostDevices = answer.devices;
      renderDevices();
      deviceFeedback("success", name + " was removed. It can no longer connect to this host.");
      $("registered-devices-title").focus();
    } catch (error) {
      if (!(error instanceof RequestError && error.status === 401)) {
        if (error instanceof RequestError && error.code === "unknown_device") confirmingRemoval = null;
        renderDevices();
        deviceFeedback("error", deviceFailureText(error));
        stopPairingEvents();
        startPairingEvents();
        focusRowButton(identity, confirmingRemoval === identity ? "confirm" : "remove");
      }
    } finally {
      deviceRequestBusy = false;
      updateDevicePairingControls();
    }
  }

  function forgetDevices() {
    pageInvitation = null;
    pairingStarting = false;
    pairingActivity = false;
    hostDevices = null;
    confirmingRemoval = null;
    focusedPairId = null;
    rememberedClient = null;
    pairingRevisionFloor = null;
    statusRendered = false;
    lastStatus = null;
    renderDevicePairing(null, true);
    renderDevices();
    $("device-action-error").hidden = true;
    deviceFeedback(null, "");
  }

  // The account-linking card and its PIN dialog.
  const IDENTITY_PULSE_DURATION_MS = 1100;
  const IDENTITY_PULSE_COUNT = 2;
  const IDENTITY_SCROLL_MARGIN = "0px 0px -20% 0px";
  const ACCOUNT_CARD_TEXTS = {
    unlinked: { eyebrow: "LINK YOUR ACCOUNT", title: "Link this host to your account.",
      description: "Open your account on the Ostrevane website and add this host with its public ID or QR code shown here. When the website’s request reaches this host, enter the four-digit code shown here on the website." },
    unrecognised: { eyebrow: "LINK YOUR ACCOUNT AGAIN", title: "Ostrevane no longer recognises this host.",
      description: "It may have been removed from your account. Add it again on the Ostrevane website with its public ID or QR code, then enter the four-digit code shown here. The new link replaces the old one." },
    linked: { eyebrow: "THIS HOST’S IDENTITY", title: "Part of your Ostrevane.",
      description: "This public ID identifies the host in your Ostrevane account. Your private identity key stays on this computer." },
  };
  let notifiedPairing = null;
  let shownIdentity = null;
  let fetchingIdentity = null;
  let identityObserver = null;
  let identityPulse = null;

  function setDialogPin(dialog, code, feedback, transaction, pin) {
    if (dialog.dataset.transaction === transaction && dialog.dataset.pin === pin) return;
    dialog.dataset.transaction = transaction;
    dialog.dataset.pin = pin;
    code.replaceChildren(...[...pin].map((digit) => {
      const tile = document.createElement("span");
      tile.textContent = digit;
      return tile;
    }));
    feedback.textContent = "";
    delete feedback.dataset.state;
  }

  function setAccountPin(transaction, pin) {
    setDialogPin($("pairing-dialog"), $("pairing-dialog-code"), $("pairing-dialog-feedback"), transaction, pin);
  }

  function stopIdentityHighlight() {
    if (identityObserver) identityObserver.disconnect();
    identityObserver = null;
    if (identityPulse) identityPulse.cancel();
    identityPulse = null;
  }

  function renderAccountPairing(data) {
    const isLinked = data.account_linked === true;
    $("link-my-home").hidden = isLinked;
    if (isLinked) stopIdentityHighlight();
    const pending = data.pending_account_pairing && typeof data.pending_account_pairing === "object"
      ? data.pending_account_pairing : null;
    const transaction = pending ? String(pending.registration_id || "") : "";
    const pin = pending ? String(pending.verification_code || "") : "";
    setAccountPin(transaction, pin);
    const dialog = $("pairing-dialog");
    if (pending) {
      if (transaction !== notifiedPairing) {
        notifiedPairing = transaction;
        if (!dialog.open) dialog.showModal();
        announce("Account-linking request received. Enter the four-digit PIN on the Ostrevane website.");
      }
    } else if (dialog.open) {
      dialog.close();
    }
    const texts = ACCOUNT_CARD_TEXTS[accountLinkState(data)];
    $("account-linking-eyebrow").textContent = texts.eyebrow;
    $("account-linking-title").textContent = texts.title;
    $("account-linking-description").textContent = texts.description;
    $("account-pairing").hidden = !pending;
    $("account-pairing-waiting").hidden = isLinked || pending !== null;
    $("account-pairing-code").value = pin;
    let hint = "";
    if (pending) {
      const expires = new Date(Number(pending.expires_at) * 1000).toLocaleTimeString(undefined,
        { hour: "numeric", minute: "2-digit" });
      hint = (isLinked ? "This host is already linked. " : "") +
        "Use this code only for the Ostrevane account request you just started. It expires at " + expires + ".";
    }
    $("account-pairing-name").textContent = hint;
    const error = $("account-pairing-error");
    const sentence = typeof data.pairing_error === "string" ? data.pairing_error : "";
    error.textContent = sentence;
    error.dataset.state = "error";
    error.hidden = sentence === "";
  }

  async function renderLinkIdentity(identity) {
    const text = typeof identity === "string" ? identity : "";
    $("link-identity-value").textContent = text;
    if (!text || shownIdentity === text || fetchingIdentity === text) return;
    fetchingIdentity = text;
    const qr = $("link-identity-qr");
    try {
      const answer = await request("/api/identity");
      if (fetchingIdentity !== text || !answer || answer.identity !== text) return;  // a newer one is asked for
      qr.hidden = !showQr(qr, answer.qr_svg);
      shownIdentity = text;
    } catch (error) {
      if (fetchingIdentity === text) qr.hidden = true;
    } finally {
      if (fetchingIdentity === text) fetchingIdentity = null;
    }
  }

  function forgetAccountCard() {
    stopIdentityHighlight();
    const dialog = $("pairing-dialog");
    if (dialog.open) dialog.close();
    setAccountPin("", "");
    notifiedPairing = null;
    shownIdentity = null;
    fetchingIdentity = null;
  }

  function highlightIdentity() {
    if (identityObserver) identityObserver.disconnect();
    identityObserver = null;
    $("link-identity").focus({ preventScroll: true });
    if (identityPulse) identityPulse.cancel();
    identityPulse = null;
    if (window.matchMedia("(prefers-reduced-motion: reduce)").matches) return;
    identityPulse = $("account-linking-card").animate([
      { borderColor: "var(--line)", boxShadow: "0 0 0 0 transparent" },
      { borderColor: "var(--coral)", boxShadow: "0 0 0 7px color-mix(in srgb, var(--coral) 20%, transparent)" },
      { borderColor: "var(--line)", boxShadow: "0 0 0 0 transparent" },
    ], { duration: IDENTITY_PULSE_DURATION_MS, iterations: IDENTITY_PULSE_COUNT, easing: "ease-in-out" });
  }

  // The settings panels. One settings change runs at a time (controlsBusy); each panel's answer is
  // rendered before the flag clears, so its controls come back with the saved values.
  const HOST_NAME_INVALID = "Choose a shorter name without line breaks or control characters.";
  let savedHostName = "";
  let hostNameMaxBytes = 48;
  let savedAccess = "lan_only";
  let savedDns = [];
  let homeNetworkSummary = { interface: null, networks: [] };
  let homeConnections = new Map();
  let savedNetwork = null;
  let fileSharingRequest = false;
  let passwordAccessConfigured;
  let passwordAccessRequest = false;
  let copyToastTimer = null;
  const COPY_TOAST_DURATION_MS = 2500;

  function result(id, state, text) {
    const line = $(id);
    line.textContent = text || "";
    if (state) line.dataset.state = state;
    else delete line.dataset.state;
    line.hidden = !state;
  }
  function networkError(error) {
    return error instanceof TypeError;
  }
  function busyLabel() {
    return running ? "Reconnecting…" : "Saving…";
  }
  function editing(form, differs) {
    return form.contains(document.activeElement) || differs;
  }

  function hostNameValidity() {
    const name = $("host-name-input").value.trim();
    const invalid = name === "" || new TextEncoder().encode(name).length > hostNameMaxBytes || /\p{Cc}/u.test(name);
    $("host-name-input").setCustomValidity(invalid ? HOST_NAME_INVALID : "");
    return { name, invalid };
  }

  function updateSettingsControls() {
    const { name, invalid } = hostNameValidity();
    $("host-name-input").disabled = controlsBusy;
    $("host-name-edit").disabled = controlsBusy;
    $("host-name-cancel").disabled = controlsBusy;
    $("host-name-save").disabled = controlsBusy || invalid || name === savedHostName;
    $("internet-choice").disabled = controlsBusy;
    $("vpn-access-save").disabled = controlsBusy || selectedAccess() === savedAccess;
    updateDnsControls();
    $("home-network-interface").disabled = controlsBusy;
    $("home-network-save").disabled = controlsBusy;
    $("home-network-refresh").disabled = controlsBusy;
    updateNetworkControls();
    updateDevicePairingControls();
    renderToggle();
  }

  async function settingsChange(form, button, label, task) {
    controlsBusy = true;
    form.setAttribute("aria-busy", "true");
    const restore = button.textContent;
    button.textContent = label;
    updateSettingsControls();
    try {
      await task();
    } finally {
      controlsBusy = false;
      form.removeAttribute("aria-busy");
      button.textContent = restore;
      updateSettingsControls();
    }
  }

  function renderHostName(data) {
    savedHostName = typeof data.host_name === "string" ? data.host_name : "";
    if (Number.isInteger(data.host_name_max_bytes) && data.host_name_max_bytes > 0) hostNameMaxBytes = data.host_name_max_bytes;
    $("host-name-value").textContent = savedHostName;
    $("host-name-caption").textContent = data.account_linked === true
      ? "Your host’s name syncs with your Ostrevane account while the VPN runs."
      : "Saved on this computer. Link your account to make this host part of your Ostrevane.";
    if ($("host-name-form").hidden) $("host-name-input").value = savedHostName;
    $("host-name-input").maxLength = hostNameMaxBytes;
  }

  function closeHostNameEditor(focus) {
    $("host-name-form").hidden = true;
    $("host-name-summary").hidden = false;
    $("host-name-caption").hidden = false;
    $("host-name-edit").setAttribute("aria-expanded", "false");
    $("host-name-input").value = savedHostName;
    if (focus) $("host-name-edit").focus();
    updateSettingsControls();
  }

  function selectedAccess() {
    const checked = document.querySelector('input[name="vpn-access"]:checked');
    return checked ? checked.value : "";
  }
  function renderAccess(data, preserveEdits) {
    savedAccess = data.host_access === "internet" ? "internet" : "lan_only";
    if (!(preserveEdits && editing($("vpn-access-form"), selectedAccess() !== savedAccess))) {
      for (const choice of document.querySelectorAll('input[name="vpn-access"]')) choice.checked = choice.value === savedAccess;
    }
    $("vpn-access-current").textContent = "Selected · " + (savedAccess === "internet" ? "Home network + Internet" : "LAN only");
    $("vpn-access-effective").textContent = data.state !== "running" ? "VPN not running · Choice saved"
      : savedAccess === "internet" ? "Effective · Home network + Internet"
        : "Effective · LAN only; Internet blocked by your choice";
  }

  function dnsMode() {
    const checked = document.querySelector('input[name="dns-mode"]:checked');
    return checked ? checked.value : "automatic";
  }
  function requestedDns() {
    if (dnsMode() !== "custom") return [];
    return $("dns-servers").value.split(/[\s,]+/).map((piece) => piece.trim()).filter((piece) => piece !== "");
  }
  function sameList(a, b) {
    return a.length === b.length && a.every((item, i) => item === b[i]);
  }
  function renderDns(data, preserveEdits) {
    savedDns = Array.isArray(data.dns_servers) ? data.dns_servers.filter((s) => typeof s === "string") : [];
    if (!(preserveEdits && editing($("dns-form"), !sameList(requestedDns(), savedDns)))) {
      $("dns-servers").value = savedDns.join(", ");
      const mode = savedDns.length > 0 ? "custom" : "automatic";
      for (const choice of document.querySelectorAll('input[name="dns-mode"]')) choice.checked = choice.value === mode;
    }
    $("dns-current").textContent = "Current · " + (savedDns.length > 0 ? savedDns.join(" · ") : "Automatic");
    updateDnsControls();
  }
  function updateDnsControls() {
    const custom = dnsMode() === "custom";
    $("dns-custom").hidden = !custom;
    $("dns-servers").required = custom;
    const wanted = requestedDns();
    $("dns-save").disabled = controlsBusy || sameList(wanted, savedDns) || (custom && wanted.length === 0);
  }

  function renderHomeNetwork() {
    const summary = homeNetworkSummary;
    $("home-network-current").textContent = summary.interface
      ? "Current · " + (homeConnections.get(summary.interface) || "Detected home connection")
      : "No home connection detected yet";
    const networks = Array.isArray(summary.networks) ? summary.networks : [];
    $("home-network-scope").textContent = networks.length > 0 ? "Home network · " + networks.join(" · ")
      : "Connect to your home Wi-Fi or Ethernet, then start your host. You can also refresh connections here.";
  }
  async function loadHomeConnections() {
    const answer = await request("/api/home-network");
    const list = Array.isArray(answer) ? answer : [];
    const select = $("home-network-interface");
    const previous = select.value;
    homeConnections = new Map();
    const automatic = document.createElement("option");
    automatic.value = "";
    automatic.textContent = "Automatic · detect my home connection";
    const options = [automatic];
    for (const connection of list) {
      if (!connection || typeof connection.interface !== "string") continue;
      const name = typeof connection.name === "string" ? connection.name : connection.interface;
      homeConnections.set(connection.interface, name);
      const option = document.createElement("option");
      option.value = connection.interface;
      option.textContent = name;
      options.push(option);
    }
    select.replaceChildren(...options);
    select.value = homeConnections.has(previous) ? previous : "";
    renderHomeNetwork();
    return list;
  }

  function networkRequest() {
    const enabled = $("lan-enabled").checked;
    return { enabled, address: enabled ? $("lan-address").value.trim() : null,
      allowed_network: enabled ? $("lan-network").value.trim() : null };
  }
  function updateNetworkControls() {
    const lanOn = savedNetwork ? savedNetwork.enabled === true : false;
    const box = $("lan-enabled");
    box.disabled = controlsBusy || (localWithoutPassword && !lanOn);
    const enabled = box.checked;
    $("lan-scope").hidden = !enabled;
    $("lan-address").required = enabled;
    $("lan-network").required = enabled;
    const wanted = networkRequest();
    const same = savedNetwork !== null && wanted.enabled === (savedNetwork.enabled === true) &&
      (!wanted.enabled || (wanted.address === (savedNetwork.address || "") &&
        wanted.allowed_network === (savedNetwork.allowed_network || "")));
    $("network-save").disabled = controlsBusy || (same && !(savedNetwork && savedNetwork.error));
  }
  function renderFirewallState(state) {
    const line = $("windows-firewall-result");
    line.hidden = false;
    line.dataset.state = state && state.matches ? "success" : "working";
    let text;
    if (state && state.matches && state.private_profile_active) text = "The matching Ostrevane permission is saved and this connection uses a Private network. Verify access from your other device.";
    else if (state && state.matches) text = "The matching permission is saved, but this connection is not using a Private network. Access is not confirmed; review your Windows network profile.";
    else if (state && state.exists) text = "A Ostrevane permission exists with a different scope. Review the selected network before allowing access.";
    else text = "No matching Ostrevane permission was confirmed. You can approve the separate administrator step below.";
    line.textContent = state && typeof state.message === "string" && state.message ? state.message : text;
  }
  function renderNetwork(settings) {
    if (!settings || typeof settings !== "object") return;
    savedNetwork = settings;
    $("lan-enabled").checked = settings.enabled === true;
    $("lan-address").value = typeof settings.address === "string" ? settings.address : "";
    $("lan-network").value = typeof settings.allowed_network === "string" ? settings.allowed_network : "";
    const firewall = settings.firewall && typeof settings.firewall === "object" ? settings.firewall : {};
    $("windows-firewall").hidden = firewall.kind !== "windows";
    $("firewall-help").hidden = firewall.kind !== "command";
    $("firewall-manual").hidden = firewall.kind !== "manual";
    $("firewall-command").textContent = firewall.kind === "command" && typeof firewall.command === "string" ? firewall.command : "";
    const port = String(settings.port === undefined ? "" : settings.port);
    $("windows-firewall-text").textContent = hostStartup === "windows_service"
      ? "Windows may block connections from your other devices. Ostrevane runs as a Windows service with administrator rights, so allowing access adds one rule for this host directly: TCP " + port + ", your chosen IP and subnet, on a Private network."
      : "Windows may block connections from your other devices. Allowing access asks for administrator permission to add one rule for this host: TCP " + port + ", your chosen IP and subnet, on a Private network.";
    $("firewall-manual-text").textContent = hostStartup === "macos_sign_in"
      ? "macOS may ask whether Ostrevane may accept incoming network connections. Choose Allow so devices on your home network can open the address above."
      : "This host runs for your account only, so it does not change the firewall. If other devices cannot open the address above, an administrator must allow incoming TCP " + port + " to " + String(settings.address || "") + " from " + String(settings.allowed_network || "") + ".";
    const fingerprint = typeof settings.certificate_sha256 === "string" ? settings.certificate_sha256 : "";
    $("lan-certificate").hidden = fingerprint === "";
    $("lan-certificate-fingerprint").textContent = fingerprint;
    if (firewall.status) renderFirewallState(firewall.status);
    if (typeof firewall.error === "string" && firewall.error) {
      result("windows-firewall-result", "error", "Windows firewall permission could not be verified: " + firewall.error);
    }
    if (typeof settings.error === "string" && settings.error) result("network-result", "error", settings.error);
    updateNetworkControls();
  }

  function renderFileSharing(data) {
    const known = typeof data.file_sharing_enabled === "boolean";
    $("file-sharing-card").hidden = !known;
    if (!known) return;
    if (!fileSharingRequest) $("file-sharing-enabled").checked = data.file_sharing_enabled;
    $("file-sharing-state").textContent = data.file_sharing_enabled ? "On · Devices can send files to each other"
      : "Off · Devices cannot send files to each other";
  }

  function renderPasswordAccessAnswer(answer) {
    passwordAccessConfigured = answer && answer.configured === true;
    $("password-access-state").textContent = passwordAccessConfigured ? "Password host · Access password set"
      : "Password host · No access password yet";
    $("access-password-clear").disabled = !passwordAccessConfigured;
    const qr = $("password-access-qr");
    if (passwordAccessConfigured) {
      qr.hidden = !showQr(qr, answer.qr_svg);
      $("password-access-code").textContent = typeof answer.host_address === "string" ? answer.host_address : "";
    } else {
      qr.replaceChildren();
      $("password-access-code").textContent = "";
    }
    $("password-access-address").hidden = !passwordAccessConfigured;
  }
  async function renderPasswordAccess(data) {
    const summary = data.password_access && typeof data.password_access === "object" ? data.password_access : null;
    $("password-access-card").hidden = summary === null;
    if (summary === null) {
      passwordAccessConfigured = undefined;
      $("password-access-address").hidden = true;
      return;
    }
    if (summary.configured === passwordAccessConfigured || passwordAccessRequest) return;
    passwordAccessRequest = true;
    try {
      renderPasswordAccessAnswer(await request("/api/password-access"));
    } catch (error) {
      announce(failureSentence(error));
    } finally {
      passwordAccessRequest = false;
    }
  }

  function renderSupport(data) {
    const report = typeof data.support_report === "string" ? data.support_report : "";
    $("support-card").hidden = report === "";
    $("support-report").textContent = report;
  }

  function renderSettings(data, preserveEdits) {
    renderAccess(data, preserveEdits);
    renderDns(data, preserveEdits);
    renderFileSharing(data);
    renderPasswordAccess(data);
    renderSupport(data);
    updateSettingsControls();
  }

  function showCopyToast(text) {
    $("copy-toast-message").textContent = text;
    $("copy-toast").hidden = false;
    if (copyToastTimer !== null) window.clearTimeout(copyToastTimer);
    copyToastTimer = window.setTimeout(() => {
      copyToastTimer = null;
      $("copy-toast").hidden = true;
    }, COPY_TOAST_DURATION_MS);
  }
  async function copyOrFail(text, failure) {
    try {
      await copyText(text);
    } catch (error) {
      throw new RequestError(failure);
    }
  }

  // Events of the page's controls.
  $("login-form").addEventListener("submit", (event) => {
    event.preventDefault();
    const button = $("login-form").querySelector("button[type=submit]");
    act(button, async () => {
      const password = $("password").value;
      $("password").value = "";
      await request("/api/login", { password }, true);
      display(await request("/api/status"));
    });
  });
  $("local-reopen-now").addEventListener("click", () => {
    if (reopenTimer !== null) window.clearTimeout(reopenTimer);
    reopenTimer = null;
    lastLocalReopen = performance.now();
    loadAdministration();
  });
  $("logout").addEventListener("click", () => act($("logout"), async () => {
    await request("/api/logout", undefined, true);
    signedOut();
  }));
  $("toggle").addEventListener("click", () => act($("toggle"), async () => {
    announce(running ? "Stopping the VPN. Administration will stay available…" : "Starting your host securely…");
    try {
      display(await request(running ? "/api/stop" : "/api/start", undefined, true), true);
    } catch (error) {
      if (!(error instanceof RequestError && error.status === 401)) {
        try {
          display(await request("/api/status"), true);
        } catch (ignored) {
          // the first error is the one to show
        }
      }
      throw error;
    }
    announce("");
  }));
  $("setup-without-password").addEventListener("click", () => act($("setup-without-password"), async () => {
    await request("/api/setup/password", { token: claimToken, password: null }, true);
    claimToken = "";
    localWithoutPassword = true;
    $("new-password").value = "";
    $("confirm-password").value = "";
    display(await request("/api/status"));
    announce("Home Host is ready. Administration opens without a password on this computer.");
  }));
  $("setup-form").addEventListener("submit", (event) => {
    event.preventDefault();
    const button = $("setup-form").querySelector("button[type=submit]");
    act(button, async () => {
      const password = $("new-password").value;
      if (password !== $("confirm-password").value) {
        throw new RequestError("The two passwords differ. Type the same password twice.");
      }
      $("new-password").value = "";
      $("confirm-password").value = "";
      try {
        await request("/api/setup/password", { token: claimToken, password }, true);
      } catch (error) {
        if (error instanceof RequestError && (error.status === 401 || error.status === 409)) {
          claimToken = "";
          showSetup("", null);
        }
        throw error;
      }
      claimToken = "";
      localWithoutPassword = false;
      display(await request("/api/status"));
      announce("Your administration password is set. Use it to sign in here and from your home network.");
    });
  });

  // Events of the settings panels.
  $("host-name-edit").addEventListener("click", () => {
    if (controlsBusy) return;
    $("host-name-input").value = savedHostName;
    $("host-name-form").hidden = false;
    $("host-name-summary").hidden = true;
    $("host-name-caption").hidden = true;
    $("host-name-edit").setAttribute("aria-expanded", "true");
    $("host-name-result").hidden = true;
    updateSettingsControls();
    $("host-name-input").focus();
    $("host-name-input").select();
  });
  $("host-name-cancel").addEventListener("click", () => closeHostNameEditor(true));
  $("host-name-input").addEventListener("keydown", (event) => {
    if (event.key === "Escape" && !controlsBusy) closeHostNameEditor(true);
  });
  $("host-name-input").addEventListener("input", () => {
    $("host-name-result").hidden = true;
    updateSettingsControls();
  });
  $("host-name-form").addEventListener("submit", (event) => {
    event.preventDefault();
    const form = $("host-name-form");
    if (controlsBusy || $("host-name-save").disabled || !form.checkValidity()) return;
    const name = $("host-name-input").value.trim();
    act(null, () => settingsChange(form, $("host-name-save"), busyLabel(), async () => {
      result("host-name-result", "working", running ? "Saving your host’s name and reconnecting the VPN…" : "Saving your host’s name…");
      try {
        const answer = await request("/api/host-name", { name }, true);
        display(answer, true);
        closeHostNameEditor(false);
        result("host-name-result", "success", answer.account_linked === true
          ? (answer.state === "running" ? "Name saved. Your Ostrevane account will update when the host syncs."
            : "Name saved. Your Ostrevane account will update when you start the VPN.")
          : "Name saved. A little more like home.");
      } catch (error) {
        result("host-name-result", "error", networkError(error)
          ? "Could not reach your host. Live updates will reconnect automatically and show whether the name was saved."
          : failureSentence(error));
        throw error;
      } finally {
        if ($("host-name-form").hidden) window.setTimeout(() => $("host-name-edit").focus(), 0);
      }
    }));
  });

  $("vpn-access-form").addEventListener("input", () => {
    $("vpn-access-result").hidden = true;
    updateSettingsControls();
  });
  $("vpn-access-form").addEventListener("submit", (event) => {
    event.preventDefault();
    if (controlsBusy) return;
    const form = $("vpn-access-form");
    const choice = selectedAccess();
    act(null, () => settingsChange(form, $("vpn-access-save"), busyLabel(), async () => {
      const fieldset = form.querySelector("fieldset");
      fieldset.disabled = true;
      result("vpn-access-result", "working", "Saving your choice on this host" + (running ? " and reconnecting the VPN…" : "…"));
      try {
        display(await request("/api/access", { host_access: choice }, true), false);
        result("vpn-access-result", "success", savedAccess === "lan_only"
          ? "Access saved. Connected VPN devices can reach your home network; Internet forwarding is blocked."
          : "Access saved.");
      } catch (error) {
        result("vpn-access-result", "error", failureSentence(error));
        throw error;
      } finally {
        fieldset.disabled = false;
      }
    }));
  });

  $("dns-form").addEventListener("input", () => {
    $("dns-result").hidden = true;
    updateDnsControls();
  });
  $("dns-form").addEventListener("submit", (event) => {
    event.preventDefault();
    if (controlsBusy || $("dns-save").disabled) return;
    const form = $("dns-form");
    const servers = requestedDns();
    act(null, () => settingsChange(form, $("dns-save"), busyLabel(), async () => {
      const fieldset = form.querySelector("fieldset");
      fieldset.disabled = true;
      $("dns-servers").disabled = true;
      result("dns-result", "working", running
        ? "Applying your DNS settings. The VPN is reconnecting; this administration page will stay available."
        : "Saving your DNS settings on this host…");
      try {
        display(await request("/api/dns", { dns_servers: servers }, true), false);
        result("dns-result", "success", running ? "DNS saved. Your VPN is connected with these settings."
          : "DNS saved. These settings will be used the next time you start the VPN.");
      } catch (error) {
        result("dns-result", "error", failureSentence(error));
        throw error;
      } finally {
        fieldset.disabled = false;
        $("dns-servers").disabled = false;
      }
    }));
  });

  $("home-network-refresh").addEventListener("click", () => act($("home-network-refresh"), async () => {
    const list = await loadHomeConnections();
    if (list.length > 0) result("home-network-result", "success", "Connections refreshed. Automatic is the default; changing it is optional.");
    else result("home-network-result", "error", "No active home connection found. Connect to your home Wi-Fi or Ethernet, then refresh.");
  }));
  $("home-network-form").addEventListener("submit", (event) => {
    event.preventDefault();
    if (controlsBusy) return;
    const chosen = $("home-network-interface").value || null;
    act(null, () => settingsChange($("home-network-form"), $("home-network-save"), $("home-network-save").textContent, async () => {
      result("home-network-result", "working", "Detecting your home connection" + (running ? " and reconnecting the VPN…" : "…"));
      try {
        display(await request("/api/home-network", { interface: chosen }, true), true);
        result("home-network-result", "success", "Home connection saved. " + (running
          ? "Your host is using this connection." : "Ready the next time you start your host."));
        await loadHomeConnections();
      } catch (error) {
        result("home-network-result", "error", failureSentence(error));
        throw error;
      }
    }));
  });

  $("network-form").addEventListener("input", () => {
    $("network-result").hidden = true;
    updateNetworkControls();
  });
  $("network-form").addEventListener("submit", (event) => {
    event.preventDefault();
    if (controlsBusy || $("network-save").disabled) return;
    const wanted = networkRequest();
    const before = { hidden: $("network-result").hidden, text: $("network-result").textContent,
      state: $("network-result").dataset.state };
    act(null, () => settingsChange($("network-form"), $("network-save"), $("network-save").textContent, async () => {
      result("network-result", "working", "Updating administration access. Your VPN connection stays in place…");
      let answer;
      try {
        answer = await request("/api/network", wanted, true);
      } catch (error) {
        result("network-result", before.hidden ? null : before.state, before.text);
        throw error;
      }
      renderNetwork(answer);
      display(await request("/api/status"), true);
      if (answer && typeof answer.error === "string" && answer.error) result("network-result", "error", answer.error);
      else result("network-result", "success", answer && answer.active
        ? "Home-network administration is listening. Review the separate firewall permission, then verify access from your other device."
        : "Home-network administration is off. This computer’s local administration remains available.");
    }));
  });
  for (const [id, action] of [["allow-windows-firewall", "allow"], ["remove-windows-firewall", "remove"]]) {
    $(id).addEventListener("click", () => act($(id), async () => {
      result("windows-firewall-result", "working", hostStartup === "windows_service"
        ? "Ostrevane is changing this exact rule in Windows Defender Firewall. Your other firewall rules are kept."
        : "Windows is requesting administrator permission for this exact Ostrevane rule. Your other firewall rules are kept.");
      renderFirewallState(await request("/api/firewall", { action }, true));
    }));
  }

  $("file-sharing-enabled").addEventListener("change", () => {
    const box = $("file-sharing-enabled");
    const wanted = box.checked;
    fileSharingRequest = true;
    act(box, async () => {
      result("file-sharing-result", "working", wanted ? "Turning file sharing on…" : "Turning file sharing off…");
      try {
        const answer = await request("/api/file-sharing", { enabled: wanted }, true);
        fileSharingRequest = false;
        display(answer, true);
        result("file-sharing-result", "success", wanted ? "File sharing is on. Connected devices can send files to each other."
          : "File sharing is off. Transfers in progress were stopped.");
      } catch (error) {
        fileSharingRequest = false;
        box.checked = !wanted;
        result("file-sharing-result", "error", failureSentence(error));
        throw error;
      }
    });
  });

  $("password-access-form").addEventListener("submit", (event) => {
    event.preventDefault();
    const password = $("access-password").value;
    act($("access-password-save"), async () => {
      result("password-access-result", "working", "Protecting and saving the access password…");
      try {
        renderPasswordAccessAnswer(await request("/api/password-access", { action: "set", password }, true));
        $("access-password").value = "";
        result("password-access-result", "success", "Access password saved. Devices that used an earlier password must enter the new one.");
      } catch (error) {
        result("password-access-result", "error", failureSentence(error));
        throw error;
      }
    });
  });
  $("access-password-clear").addEventListener("click", () => act($("access-password-clear"), async () => {
    result("password-access-result", "working", "Clearing the access password…");
    try {
      renderPasswordAccessAnswer(await request("/api/password-access", { action: "clear" }, true));
      result("password-access-result", "success", "Access password cleared. Password devices were disconnected.");
    } catch (error) {
      result("password-access-result", "error", failureSentence(error));
      throw error;
    }
  }));
  $("copy-password-access-code").addEventListener("click", () => act($("copy-password-access-code"), async () => {
    await copyOrFail($("password-access-code").textContent, "Your browser could not copy this. Select the text and copy it manually.");
    announce("Connection code copied. Share it only with people who may use this host.");
  }));
  $("copy-support-report").addEventListener("click", () => act($("copy-support-report"), async () => {
    await copyOrFail($("support-report").textContent, "This browser cannot copy the report. Select and copy it manually.");
    announce("Support report copied.");
  }));
  for (const [button, source, toast] of [
    ["copy-link-identity", "link-identity-value", "Public ID copied"],
    ["copy-url", "admin-url", "Administration address copied. Open it on a device on your allowed network."],
    ["copy-firewall", "firewall-command", "Commands copied. Inspect the firewall first, then approve the LAN permission on this host."],
  ]) {
    $(button).addEventListener("click", () => act($(button), async () => {
      await copyOrFail($(source).textContent, "Your browser could not copy this. Select the text and copy it manually.");
      showCopyToast(toast);
    }));
  }

  // Events of the devices card.
  $("add-device").addEventListener("click", () => openPairingCode());
  $("dismiss-device-pairing-result").addEventListener("click", () => dismissDevicePairingResult());
  $("cancel-device-pairing").addEventListener("click", () => {
    const pairing = devicePairingState;
    if (!pairing || pairing.state !== "inviting") return;
    devicePairingAction($("cancel-device-pairing"), async () => {
      try {
        renderDevicePairing(await request("/api/devices/pairing/cancel", { invitation_id: pairing.invitation_id }, true));
      } catch (error) {
        if (!(error instanceof RequestError && error.code === "changed")) throw error;
        renderDevicePairing(await request("/api/devices/pairing"));
      }
    }).then(() => ($("add-device").disabled ? $("device-pairing-result") : $("add-device")).focus());
  });
  $("reject-device").addEventListener("click", () => {
    const pairing = devicePairingState;
    if (!pairing || pairing.state !== "comparing") return;
    devicePairingAction($("reject-device"), async () => {
      try {
        renderDevicePairing(await request("/api/devices/pairing/decision", { pair_id: pairing.pair_id, reject: true }, true));
      } catch (error) {
        if (!(error instanceof RequestError && error.code === "changed")) throw error;
        renderDevicePairing(await request("/api/devices/pairing"));
        throw new RequestError("The pairing changed before it could be cancelled. Check the current pairing state.");
      }
    });
  });
  $("copy-device-invitation").addEventListener("click", async () => {
    const invitation = currentInvitation();
    if (!invitation) return;
    try {
      await copyText(String(invitation.invitation || ""));
      $("device-pairing-live").textContent = "Code text copied. Paste it into the Ostrevane app on your new device.";
    } catch (error) {
      $("device-invitation-text").focus();
      $("device-invitation-text").select();
      $("device-pairing-live").textContent = "Your browser could not copy automatically. The code text is selected; copy it manually.";
    }
  });

  // Events of the account-linking card.
  $("pairing-dialog-copy").addEventListener("click", async () => {
    const dialog = $("pairing-dialog");
    const transaction = dialog.dataset.transaction || "";
    const pin = dialog.dataset.pin || "";
    if (!transaction || !pin) return;
    const button = $("pairing-dialog-copy");
    const label = button.textContent;
    button.disabled = true;
    button.textContent = "Copying…";
    let copied = true;
    try {
      await copyText(pin);
    } catch (error) {
      copied = false;
    }
    if (dialog.dataset.transaction === transaction && dialog.dataset.pin === pin) {
      const feedback = $("pairing-dialog-feedback");
      feedback.textContent = copied ? "PIN copied. Paste it into your confirmation screen."
        : "Copy unavailable. Select the four digits and copy them manually.";
      if (copied) delete feedback.dataset.state;
      else feedback.dataset.state = "error";
    }
    button.textContent = label;
    button.disabled = false;
  });
  $("pairing-dialog-close").addEventListener("click", () => $("pairing-dialog").close());
  for (const button of document.querySelectorAll("[data-close-pin]")) {
    button.addEventListener("click", () => {
      const dialog = $(button.dataset.closePin);
      if (dialog && dialog.open) dialog.close();
    });
  }
  $("show-account-pin").addEventListener("click", () => {
    const dialog = $("pairing-dialog");
    if (dialog.dataset.transaction && dialog.dataset.pin && !dialog.open) dialog.showModal();
  });
  $("copy-account-code").addEventListener("click", () => act($("copy-account-code"), async () => {
    const code = $("account-pairing-code").value;
    if (!code) throw new RequestError("No active account-linking code is available.");
    await copyOrFail(code, "This browser cannot copy the code. Select and copy it manually.");
    announce("Four-digit account-linking code copied. Enter it only on the Ostrevane website request you started.");
  }));
  $("link-my-home").addEventListener("click", () => {
    if ($("link-my-home").hidden) return;
    if (identityObserver) identityObserver.disconnect();
    identityObserver = null;
    const block = $("link-identity");
    if (window.matchMedia("(prefers-reduced-motion: reduce)").matches) {
      block.scrollIntoView({ block: "center" });
      highlightIdentity();
      return;
    }
    identityObserver = new IntersectionObserver((entries) => {
      if (entries.some((entry) => entry.isIntersecting && entry.intersectionRatio >= 1)) highlightIdentity();
    }, { rootMargin: IDENTITY_SCROLL_MARGIN, threshold: 1 });
    identityObserver.observe($("link-identity-title"));
    block.scrollIntoView({ behavior: "smooth", block: "center" });
  });

  // The start of the page.
  const setupToken = new URLSearchParams(window.location.hash.slice(1)).get("setup") || undefined;
  $("privacy-transport").textContent = secure ? "Private by design. Password protected. Served over HTTPS."
    : "Private administration. Password protected. HTTP.";
  $("footer-transport").textContent = secure ? "Private administration · HTTPS" : "Private administration · HTTP";
  if (setupToken !== undefined) {
    window.history.replaceState(null, "", window.location.pathname + window.location.search);
  }
  window.addEventListener("pagehide", () => stopPairingEvents());
  window.addEventListener("pageshow", () => startPairingEvents());
  window.addEventListener("online", () => {
    stopPairingEvents();
    startPairingEvents();
  });
  document.addEventListener("visibilitychange", () => {
    if (document.visibilityState === "visible") startPairingEvents();
  });
  window.addEventListener("hashchange", () => {
    const token = new URLSearchParams(window.location.hash.slice(1)).get("setup");
    if (!token) return;
    window.history.replaceState(null, "", window.location.pathname + window.location.search);
    loadAdministration(token);
  });
  document.documentElement.dataset.adminScript = "loaded";
  loadAdministration(setupToken);
})();
