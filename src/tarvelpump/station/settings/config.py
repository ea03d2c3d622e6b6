"""The station's configuration: one TOML file, checked whole before anything opens.

Every mistake is reported with the key it is under (``pump[2].addr``,
counted from 0 as in the file) and what is wrong with it; unknown keys are
refused rather than ignored, since a misspelt threshold silently left at its
default is worse than a station that will not start.

Each table is declared once below (see ``schema``): its keys, their kinds
and bounds, defaults and help. What spans tables (a pump's link, labels and
addresses unique, one link per device) is checked by ``parse_config``.
The README's reference block is ``python -m tarvelpump.station.settings.config``.
"""

from __future__ import annotations

import dataclasses
import ipaddress
import os
import re
import ssl
import stat
import tomllib
from collections.abc import Mapping
from pathlib import Path
from typing import Any

from . import passwords
from .broker_url import LABEL_MAX, parse_url
from ..outputs.hl7_fields import CODE_MAX, check_code
from ..records.model import RadioMode, id_clash, pump_id
from .schema import (REQUIRED, Choice, ConfigError, FilePath, Flag, Integer, Number, NumberTable, Section, Text, TextTable, Texts, entries, read_file, read_table, reference, setting, table)
from .schema import show as _show

__all__ = ["ConfigError", "Hl7Config", "HttpConfig", "LinkConfig", "PatientsConfig", "PollConfig", "PumpConfig",
           "StationConfig", "StoreConfig", "check_exposure", "check_tls", "device_of", "is_loopback", "load_config",
           "load_http", "parse_config", "parse_hostport", "parse_http", "parse_location", "parse_mllp_url"]

#: A configuration file larger than this is not one (a mistyped path, a device).
CONFIG_SIZE_MAX = 4 * 1024 * 1024
#: The largest row count SQLite holds: a count beyond it would turn retention off.
ROWS_MAX = 2 ** 63 - 1
BAUD_MIN, BAUD_MAX = 50, 4_000_000
DAY = 86_400.0
SECONDS = Number(0.0, 60.0)  #: a pause on a link
# What a name must not hold: controls a terminal would obey, and the bidirectional formatting
# characters that reorder what follows them ("bed \u202e21" is shown as "bed 12").
_HIDDEN = re.compile("[\x00-\x1f\x7f-\x9f\u061c\u200e\u200f\u2028\u2029\u202a-\u202e\u2066-\u2069]")


def _shown_as_written(text: str) -> None:
    found = _HIDDEN.search(text)
    if found is not None:
        raise ValueError(f"must not hold the control character U+{ord(found.group()):04X}: "
                         "it would change what is shown")


#: a name people read and topics carry: a label, a link's name, the station's
NAME = Text(limit=LABEL_MAX, check=_shown_as_written)
CODE = Text(limit=CODE_MAX, check=check_code)  #: sent in HL7 as it is
#: the values a status read gives, as ``[poll] fresh`` and a view's ``read_at`` name them
STATUS_VALUES = ("running", "door", "remaining_s", "rate_unit")


def parse_hostport(text: str) -> tuple[str, int]:
    """"127.0.0.1:8750" -> ("127.0.0.1", 8750); "[::1]:80" for IPv6; port 0 picks a free one."""
    host, sep, port = text.rpartition(":")
    if not sep or not host or not port.isdigit() or int(port) > 65535:
        raise ValueError(f'must be HOST:PORT, e.g. "127.0.0.1:8750", got {_show(text)}')
    return host.strip("[]"), int(port)


def _broker(url: str) -> None:
    parse_url(url, ward=True)  # its messages never show the password


def parse_mllp_url(text: str) -> tuple[str, int]:
    """"mllp://host:port" -> (host, port); "mllp://[::1]:2575" for IPv6."""
    scheme, sep, rest = text.partition("://")
    if scheme.lower() != "mllp" or not sep:
        raise ValueError(f'must be mllp://HOST:PORT, e.g. "mllp://127.0.0.1:2575", got {_show(text)}')
    host, port = parse_hostport(rest.rstrip("/"))
    if not port:
        raise ValueError(f"an MLLP receiver needs a port other than 0, got {_show(text)}")
    return host, port


def _mllp(url: str) -> None:
    parse_mllp_url(url)


@dataclasses.dataclass(frozen=True)
class StoreConfig(Section, table="store"):
    # Whether the file can be a store (a folder, a device, read-only, ...) is said
    # when the store opens, with exit status 1 and the file named.
    path: Path = setting(Path("station.sqlite"), FilePath(Path), "relative to this file's folder")
    retention_days: float | None = setting(
        90.0, Number(0.0, 36_500.0, above=True, none=True),
        'days after which readings and events are deleted ("none": never)')
    max_readings: int | None = setting(None, Integer(1, ROWS_MAX), "and/or keep only the newest N readings",
                                       example=5_000_000)
    max_events: int | None = setting(None, Integer(1, ROWS_MAX), "and/or only the newest N events",
                                     example=1_000_000)
    synchronous: str = setting("normal", Choice("normal", "full"),
                               '"full": an fsync per round, survives a power cut too')
    max_pending: int = setting(2000, Integer(1, 1_000_000),
                               "rounds kept in memory while the store takes no writes (about 30 KB each with 30 "
                               "pumps on a radio); past it the station stops, exit 1")
    outbox_bound: int = setting(10_000, Integer(100, ROWS_MAX),
                                "rows an output (MQTT, HL7) keeps waiting for its receiver before a pump's periodic "
                                "report replaces its unsent older one; every event is kept")


@dataclasses.dataclass(frozen=True)
class PollConfig(Section, table="poll"):
    """How a link's pumps are polled; the poller's settings too (``poller.PollSettings``)."""

    gap: float = setting(0.1, SECONDS, "seconds between two exchanges on a link")
    status_every: int = setting(1, Integer(1, 1000), "", superseded_by="status_within")
    status_within: float = setting(60.0, Number(0.0, DAY, above=True),
                                   "every pump's whole status is read at least this often (seconds); its "
                                   "alarm word every pass")
    fresh: dict[str, float] = setting({}, NumberTable(STATUS_VALUES, Number(0.0, DAY, above=True)),
                                      "tighter bounds (seconds) for some values: the door read at least every "
                                      "20 s; each costs exchanges (docs: How soon an alarm shows)", example={"door": 20.0})
    offline_after: int = setting(3, Integer(1, 1000), "silent passes before a pump counts as offline")
    retry_ceiling: float = setting(30.0, Number(0.0, DAY, above=True),
                                   "an offline pump is retried at least this often (seconds)")
    near_end_s: int = setting(600, Integer(0, 7 * 86_400), "remaining time under this raises near_end (seconds)")


@dataclasses.dataclass(frozen=True)
class LinkConfig(Section, table="link"):
    name: str = setting(REQUIRED, NAME, "unique; pumps name their link by it", example="radio-a")
    port: str = setting(REQUIRED, FilePath(str), "better: /dev/serial/by-id/...; a relative path is from this "
                                                 "file's folder", example="/dev/ttyUSB0")
    baud: int = setting(9600, Integer(BAUD_MIN, BAUD_MAX), "")
    timeout: float = setting(1.0, Number(0.0, 60.0, above=True), "seconds to wait for an answer")
    mode: RadioMode = setting(RadioMode.FIXED, Choice(RadioMode), "")
    guard: float | None = setting(None, SECONDS, "quiet after a failed exchange (default: half the time-out)",
                                  example=0.5)


def parse_location(text: str) -> tuple[str, ...]:
    """A pump's ``location`` as PV1-3 components: "ICU^301^1" -> ("ICU", "301", "1"). Sent as it
    is, so it must fit v2.6 as it is: at most 8 components (point of care, room, bed, facility, status,
    type, building, floor) of at most 20 characters, none with another HL7 delimiter or a control character."""
    parts = tuple(text.split("^"))
    if len(parts) > 8:
        raise ValueError("at most 8 components: point of care^room^bed^facility^status^type^building^floor")
    for part in parts:
        check_code(part)
    if not any(p.strip() for p in parts):
        raise ValueError("names no place")
    return parts


def _device_id(text: str) -> None:
    """PRT-10 as an EI: an id, or id^namespace^universal id^type."""
    parts = text.split("^")
    if len(parts) > 4 or not parts[0].strip():
        raise ValueError("an equipment id (EI): ID, or ID^NAMESPACE^UNIVERSAL ID^TYPE")
    if any(c in "|~\\&" or not c.isprintable() for c in text):
        raise ValueError("holds no control characters and none of | ~ \\ &")


@dataclasses.dataclass(frozen=True)
class PumpConfig(Section, table="pump"):
    label: str = setting(REQUIRED, NAME, 'unique; its id ("bed-12") names it in URLs and MQTT topics',
                         example="bed 12")
    link: str = setting(REQUIRED, NAME, "the name of its [[link]]", example="radio-a")
    # Address 0 is a real address: only a transparent link may leave it out (parse_config).
    addr: int = setting(0, Integer(0, 0xFFFF), "required unless the link is transparent")
    channel: int = setting(0, Integer(0, 0xFF), "fixed-point radios")
    hl7_bed: str = setting("", CODE, "PV1-3.3, its bed in HL7 (empty: its label, shortened to fit)",
                           example="12")
    location: str = setting("", Text(check=parse_location),
                            "PV1-3 as the hospital's ADT names the pump's bed: point of care^room^bed; sent as "
                            "PV1-3 instead of point_of_care and hl7_bed", example="ICU^301^1")
    device_id: str = setting("", Text(limit=199, check=_device_id),
                             "how association reports name this pump (PRT-10; empty: its label, its id or its "
                             "OBX-18 <station>/<link>/<addr>/<channel>)", example="PUMP-0301")

    @property
    def id(self) -> str:
        return pump_id(self.label)


def _host(text: str) -> None:
    name = text.strip("[]")
    try:
        ipaddress.ip_address(name)
        return
    except ValueError:
        pass
    if not (0 < len(name) <= 253 and all(0 < len(part) <= 63 and part.replace("-", "").isalnum()
                                         for part in name.split("."))):
        raise ValueError(f"must be a host name or address without a port, got {_show(text)}")


HOSTS = Texts(Text(check=_host))


def _password_hash(text: str) -> None:
    why = passwords.is_hash(text)
    if why:
        raise ValueError(why)


def check_tls(cert: Path, key: Path) -> None:
    """Load the pair as the page's server will: a certificate and a key that do
    not belong together are said (naming the key) before anything opens."""
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    try:
        context.load_verify_locations(cafile=cert)
    except (ssl.SSLError, OSError) as exc:
        raise ConfigError("http.cert", f"{cert} holds no PEM certificate ({_why(exc)})") from None
    asked = []

    def passphrase() -> bytes:  # never a prompt: the station starts unattended
        asked.append(True)
        return b""

    try:
        context.load_cert_chain(cert, key, password=passphrase)
    except (ssl.SSLError, OSError) as exc:
        if asked:
            why = "is encrypted: give the key without a passphrase (readable by the station's user only)"
        elif getattr(exc, "reason", None) == "KEY_VALUES_MISMATCH":
            why = f"is not the private key of the certificate {cert}: [http] key and cert must belong together"
        else:
            why = f"holds no PEM private key ({_why(exc)})"
        raise ConfigError("http.key", f"{key} {why}") from None


def _why(exc: Exception) -> str:
    if isinstance(exc, ssl.SSLError):
        return str(exc.reason).lower().replace("_", " ") if exc.reason else "not PEM"
    return str(getattr(exc, "strerror", None) or exc)


@dataclasses.dataclass(frozen=True)
class HttpConfig(Section, table="http"):
    """How the page is served: who may log in, TLS, and the limits that keep it answering."""

    users: dict[str, str] = setting({}, TextTable(Text(check=_password_hash)),
                                    'name = "hash" of who may log in (tarvelpump station passwd NAME)',
                                    example={"nurse": "scrypt$..."})
    allow_anonymous: bool = setting(False, Flag(), "serve beyond loopback without a log-in")
    cert: Path | None = setting(None, FilePath(Path), "TLS certificate (PEM, its chain after it), with key",
                                example="station.pem")
    key: Path | None = setting(None, FilePath(Path), "TLS private key (PEM)", example="station.key")
    header_timeout: float = setting(10.0, Number(0.0, 300.0, above=True),
                                    "seconds for a request's headers, from its first byte")
    idle_timeout: float = setting(5.0, Number(0.0, 300.0, above=True),
                                  "seconds a connection may wait between requests")
    max_connections: int = setting(100, Integer(1, 10_000), "open connections at most (event streams included)")
    max_per_address: int = setting(50, Integer(1, 10_000), "of them from one address (behind a proxy or NAT: "
                                                           "raise it)")
    send_timeout: float = setting(15.0, Number(0.0, 300.0, above=True),
                                  "seconds a client may leave a response unread (a sleeping laptop's event "
                                  "stream) before it is closed")
    #: names the page answers to beside loopback and its own address: ``[station] http_hosts``
    hosts: tuple[str, ...] = ()

    def __post_init__(self) -> None:
        super().__post_init__()
        for name in self.users:
            if not name or ":" in name or not name.isprintable():
                raise ConfigError(f"http.users.{name}", "a user name is printable, not empty and without a colon")
        for name in ("cert", "key"):
            path = getattr(self, name)
            if path is not None and not (os.path.isfile(path) and os.access(path, os.R_OK)):
                raise ConfigError(f"http.{name}", f"{path} is not a readable file")
        if (self.cert is None) != (self.key is None):
            given, missing = ("cert", "key") if self.key is None else ("key", "cert")
            raise ConfigError(f"http.{missing}", f"TLS needs both cert and key; only {given} is given")
        if self.cert is not None and self.key is not None:
            check_tls(self.cert, self.key)

    @property
    def tls(self) -> bool:
        return self.cert is not None


@dataclasses.dataclass(frozen=True)
class Hl7Config(Section, table="hl7"):
    """IHE PCD-01 (observations) and PCD-04 (alarms) to the hospital's integration engine."""

    url: str | None = setting(None, Text(check=_mllp), "send HL7 v2.6 over MLLP there (none: no HL7)",
                              example="mllp://engine.hospital:2575")
    application: str = setting("TARVELPUMP", CODE, "MSH-3, the sending application")
    facility: str = setting("", CODE, "MSH-4, the sending facility (empty: the station's name, shortened to fit)",
                            example="PICU")
    point_of_care: str = setting("", CODE, "PV1-3.1, the pumps' point of care (empty: the station's name, "
                                           "shortened to fit)", example="PICU")
    receiving_application: str = setting("", CODE, "MSH-5, the receiving application engines route on",
                                         example="EHR")
    receiving_facility: str = setting("", CODE, "MSH-6, the receiving facility", example="HOSPITAL")
    report_every: float = setting(60.0, Number(0.0, 86_400.0, above=True),
                                  "seconds between two PCD-01 of an answering pump, at most")


def _network(text: str) -> None:
    try:
        ipaddress.ip_network(text.strip("[]"), strict=False)
    except ValueError:
        raise ValueError(f"must be an IP address or network (10.1.2.3, 10.1.2.0/24), got {_show(text)}") from None


@dataclasses.dataclass(frozen=True)
class PatientsConfig(Section, table="patients"):
    """Which patient each pump serves: ADT and IHE PCIM association reports in, over MLLP."""

    listen: str | None = setting(None, Text(check=parse_hostport),
                                 "HOST:PORT, MLLP: ADT and PCIM association reports in (none: no patient context)",
                                 example="127.0.0.1:2575")
    by_location: bool = setting(False, Flag(), "a pump takes its location's patient from ADT, unvalidated")
    allow_from: tuple[str, ...] = setting((), Texts(Text(check=_network)),
                                          "who may send (addresses or networks); required when listen is not "
                                          "loopback: MLLP has no log-in", example=["10.1.2.3"])
    use_unvalidated: bool = setting(False, Flag(), "name in HL7 a patient whose PCIM association is not validated "
                                                   "(R); otherwise it is only shown")
    show_without_login: bool = setting(False, Flag(), "show patients on a page served without a log-in")

    def __post_init__(self) -> None:
        super().__post_init__()
        if self.listen is not None and not self.allow_from and not is_loopback(parse_hostport(self.listen)[0]):
            raise ConfigError(f"{self.toml_name}.allow_from",
                              f"listen on {self.listen} is reachable from other machines and MLLP has no log-in: "
                              "name who may send (allow_from = [\"10.1.2.3\"])")


@dataclasses.dataclass(frozen=True)
class StationConfig(Section, table="station"):
    """The whole file. Its own keys are the [station] table's; the other tables are fields below."""

    name: str = setting("", NAME, "shown on the page, published to MQTT", example="ward 3")
    store: StoreConfig = table(StoreConfig)
    poll: PollConfig = table(PollConfig)
    links: tuple[LinkConfig, ...] = entries(LinkConfig, required=True)
    pumps: tuple[PumpConfig, ...] = entries(PumpConfig, required=True)
    http: str | None = setting(None, Text(check=parse_hostport),
                               "HOST:PORT to serve the live page on (loopback unless you say otherwise)",
                               example="127.0.0.1:8750")
    mqtt: str | None = setting(None, Text(check=_broker), "broker URL to publish to; mqtts:// for TLS",
                               example="mqtt://user:pass@broker:1883/site/ward")
    http_hosts: tuple[str, ...] = setting((), HOSTS, "other names the page answers to (no port)",
                                          example=["ward3.example"])
    #: the [http] table: how the page at ``http`` is served (hosts, time-outs, log-in, TLS)
    page: HttpConfig = table(HttpConfig)
    hl7: Hl7Config = table(Hl7Config)
    patients: PatientsConfig = table(PatientsConfig)


def load_config(path: str | os.PathLike[str]) -> StationConfig:
    """Read and check a configuration file; a relative store path is taken from the file's folder.

    Only a regular file of at most ``CONFIG_SIZE_MAX`` bytes is read: a
    device, a pipe or a runaway file is refused before a byte of it is.
    """
    return parse_config(_read(path), base=Path(os.path.abspath(path)).parent)


def load_http(path: str | os.PathLike[str]) -> HttpConfig:
    """The ``[http]`` table and ``[station] http_hosts`` of a file, for a page
    without a station of its own (``station view --config``); the rest is not read."""
    return parse_http(_read(path), base=Path(os.path.abspath(path)).parent)


def _read(path: str | os.PathLike[str]) -> dict[str, Any]:
    p = Path(path)
    try:
        st = os.stat(p)
        if not stat.S_ISREG(st.st_mode):
            raise ConfigError(str(p), f"not a regular file ({_kind(st.st_mode)})")
        # O_NONBLOCK: should the path have become a pipe meanwhile, opening it does not wait for a writer.
        fd = os.open(p, os.O_RDONLY | os.O_NONBLOCK | os.O_CLOEXEC)
        with os.fdopen(fd, "rb") as f:
            st = os.fstat(f.fileno())
            if not stat.S_ISREG(st.st_mode):
                raise ConfigError(str(p), f"not a regular file ({_kind(st.st_mode)})")
            raw = f.read(CONFIG_SIZE_MAX + 1)
    except OSError as exc:
        raise ConfigError(str(p), f"cannot read the file ({exc.strerror or exc})") from None
    if len(raw) > CONFIG_SIZE_MAX:
        raise ConfigError(str(p), f"larger than {CONFIG_SIZE_MAX // (1024 * 1024)} MiB: not a station configuration")
    try:
        data = tomllib.loads(raw.decode("utf-8"))
    except UnicodeDecodeError as exc:
        raise ConfigError(str(p), f"not UTF-8 text (byte {exc.start}: {exc.reason})") from None
    except tomllib.TOMLDecodeError as exc:
        raise ConfigError(str(p), f"not valid TOML ({exc})") from None
    return data


def _kind(mode: int) -> str:
    for test, name in ((stat.S_ISDIR, "a folder"), (stat.S_ISCHR, "a character device"),
                       (stat.S_ISBLK, "a block device"), (stat.S_ISFIFO, "a pipe"), (stat.S_ISSOCK, "a socket")):
        if test(mode):
            return name
    return "not a plain file"


def device_of(port: str) -> tuple[object, ...]:
    """What a port path stands for: two paths with the same value reach the same device.

    Symlinks and ``..`` are resolved; a device node is its device number (two
    nodes of one device are one device), another existing file its inode, a
    missing path its resolved path (a radio not plugged in yet).
    """
    real = os.path.realpath(port)
    try:
        st = os.stat(real)
    except OSError:
        return ("path", real)
    if stat.S_ISCHR(st.st_mode) or stat.S_ISBLK(st.st_mode):
        return ("device", stat.S_IFMT(st.st_mode), st.st_rdev)
    return ("file", st.st_dev, st.st_ino)


def parse_config(data: Mapping[str, Any], base: Path | None = None) -> StationConfig:
    """Check an already-parsed configuration (the same rules as ``load_config``);
    ``base``: the folder relative paths are taken from.

    Every check is a look-up in a table of what came before, so the check
    takes time in proportion to the number of pumps, not its square.
    """
    config = read_file(StationConfig, data, base)  # each table on its own: keys, kinds, bounds
    devices: dict[str, tuple[object, ...]] = {}  # link name -> its device
    by_device: dict[tuple[object, ...], LinkConfig] = {}  # device -> the first link on it
    links: dict[str, LinkConfig] = {}
    for i, link in enumerate(config.links):
        key = f"link[{i}]"
        if link.name in links:
            raise ConfigError(f"{key}.name", f"{_show(link.name)} is already the name of another link")
        device = device_of(link.port)
        before = by_device.get(device)
        if before is not None:
            raise ConfigError(f"{key}.port", f"{_show(link.port)} of link {_show(link.name)} is the same device as "
                                             f"{_show(before.port)} of link {_show(before.name)}: one [[link]] "
                                             "per port")
        links[link.name] = by_device[device] = link
        devices[link.name] = device

    labels: dict[str, PumpConfig] = {}
    ids: dict[str, PumpConfig] = {}
    # A radio address is unique on its device, whatever the links are called.
    slots: dict[tuple[tuple[object, ...], int, int], PumpConfig] = {}
    devices_named: dict[str, PumpConfig] = {}  # the device an association report names -> its pump
    for i, (pump, item) in enumerate(zip(config.pumps, data.get("pump", ()))):
        key = f"pump[{i}]"
        if pump.label in labels:
            raise ConfigError(f"{key}.label", f"{_show(pump.label)} is already the label of another pump")
        pid = pump_id(pump.label)
        if pid in ids:
            raise ConfigError(f"{key}.label", f"{_show(pump.label)} has the same id ({pid}) as "
                                              f"{_show(ids[pid].label)}: {id_clash(pump.label, ids[pid].label)}")
        its_link = links.get(pump.link)
        if its_link is None:
            raise ConfigError(f"{key}.link", f"no [[link]] is named {_show(pump.link)} "
                                             f"(links: {', '.join(links)})")
        if "addr" not in item and its_link.mode is not RadioMode.TRANSPARENT:
            raise ConfigError(f"{key}.addr", "is required")
        slot = (devices[its_link.name], pump.addr, pump.channel)
        taken = slots.get(slot)
        if taken is not None:
            raise ConfigError(f"{key}.addr", f"{_show(taken.label)} already has address {pump.addr}, "
                                             f"channel {pump.channel} on {_show(taken.link)}")
        labels[pump.label] = ids[pid] = slots[slot] = pump
        for named in (pump.device_id,) if pump.device_id else (pid, pump.label):
            other = devices_named.setdefault(named, pump)
            if other is not pump:
                raise ConfigError(f"{key}.device_id", f"{_show(pump.label)} would take the association reports of "
                                                      f"{_show(named)}, as {_show(other.label)} does: one device_id "
                                                      "per pump")
    config = dataclasses.replace(config, page=dataclasses.replace(config.page, hosts=_hosts(config.http_hosts)))
    if config.http is not None:
        check_exposure(parse_hostport(config.http)[0], config.page, key="station.http")
    return config


def parse_http(data: Mapping[str, Any], base: Path | None = None) -> HttpConfig:
    """``[station] http_hosts`` and the ``[http]`` table of a parsed configuration, the rest unread."""
    station = data.get("station", {})
    hosts = station.get("http_hosts", ()) if isinstance(station, Mapping) else ()
    kept = HOSTS.take(hosts, "station.http_hosts", base)
    return dataclasses.replace(read_table(HttpConfig, data, base), hosts=_hosts(kept))


def _hosts(names: tuple[str, ...]) -> tuple[str, ...]:
    return tuple(h.strip("[]").lower() for h in names)


def is_loopback(host: str) -> bool:
    """Whether an address to bind reaches this machine only."""
    if host.lower() == "localhost":
        return True
    try:
        return ipaddress.ip_address(host.strip("[]")).is_loopback
    except ValueError:
        return False


def check_exposure(host: str, page: HttpConfig, key: str = "http") -> None:
    """A page served beyond loopback needs users who log in, or a stated choice not to."""
    if is_loopback(host) or page.users or page.allow_anonymous:
        return
    raise ConfigError(key, f"the page on {host} is reachable from other machines: give [http] users "
                           '(made by "tarvelpump station passwd") or set [http] allow_anonymous = true')


if __name__ == "__main__":
    print(reference(StationConfig), end="")
