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
  let currentDevices = [];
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
    identityShown = false;
    // Without a password there is no password to ask for: the page says it opens again by itself.
    showLoginPanel(localWithoutPassword ? "reopen" : "login");
    stopPairingEvents();
    currentDevices = [];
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

  // The public ID and QR code of the account card, read once per signed-in page.
  let identityShown = false;
  async function showIdentity() {
    if (identityShown) return;
    identityShown = true;
    try {
      const answer = await request("/api/identity");
      if (!answer || typeof answer.identity !== "string") throw new Error("no identity");
      $("link-identity-value").textContent = answer.identity;
      const qr = $("link-identity-qr");
      qr.replaceChildren();
      if (typeof answer.qr_svg === "string") {
        const picture = new DOMParser().parseFromString(answer.qr_svg, "image/svg+xml").documentElement;
        if (picture.namespaceURI === "http://www.w3.org/2000/svg") qr.append(document.importNode(picture, true));
      }
      qr.hidden = qr.firstChild === null;
    } catch (error) {
      identityShown = false;  // asked again with the next status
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
    // 1. The home network summary and the host name (their panels are not built yet).
    if (typeof data.host_name === "string") $("host-name-value").textContent = data.host_name;
    // 2.
    csrf = typeof data.csrf === "string" ? data.csrf : "";
    // 3.
    running = ["running", "starting", "stopping"].includes(data.state);
    // 4.
    $("login-panel").hidden = true;
    $("host-panel").hidden = false;
    $("logout").hidden = localWithoutPassword;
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
    $("link-my-home").hidden = linked;
    if (!linked) showIdentity();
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
    void preserveEdits;  // the settings panels that keep their edits are not built yet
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
      currentDevices = Array.isArray(devices) ? devices : [];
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
