"""MQTT against a real Mosquitto: several gateways in one view, no event lost or doubled
across a broker outage or a station restart, and credentials that stay secret."""

from __future__ import annotations

import collections
import json
import logging
import threading
import time
import urllib.request
from collections.abc import Callable, Iterator
from pathlib import Path
from typing import Any

import paho.mqtt.client as mqtt
import pytest
from paho.mqtt.enums import CallbackAPIVersion

from tarvelpump.station.hub import Hub
from tarvelpump.station.watch.link import Link
from tarvelpump.station.records.kinds import UnknownEvent
from tarvelpump.station.records.model import Event, EventKind, PumpView, RoundResult, now
from tarvelpump.station.outputs.mqtt import EventRows, MqttPublisher, MqttSource, parse_url
from tarvelpump.station.watch.poller import Poller, PollSettings
from tarvelpump.station.watch.pump import Pump
from tarvelpump.station.records.store import Store
from tarvelpump.station.hospital.view import View
from tarvelpump.virtualward import VirtualWard

from _broker import MOSQUITTO, Broker
from _core import event

pytestmark = pytest.mark.skipif(not Path(MOSQUITTO).exists(), reason="mosquitto not installed")


def wait_for(check: Callable[[], bool], timeout: float = 10.0) -> None:
    deadline = time.monotonic() + timeout
    while not check():
        if time.monotonic() > deadline:
            raise AssertionError("timed out waiting")
        time.sleep(0.05)


class Gateway:
    """One station: a virtual ward polled on one link, a store with an outbox, its publisher."""

    def __init__(self, db: Path, url: str, labels: list[str], **options: Any) -> None:
        self.db, self.url, self.options = db, url, options
        self.ward = VirtualWard("fixed").start()
        for n, label in enumerate(labels):
            self.ward.add(801 + n, 0, label=label)
        self.link = Link("radio", self.ward.port, timeout=0.3)
        self.pumps = [Pump(self.link, p.addr, p.channel, p.label) for p in self.ward.pumps]
        self.made: list[Event] = []  # every event, in the order the rounds made them
        self.open()

    def open(self) -> None:
        name = f"station-{self.url.rsplit('/', 1)[1]}"
        self.store = Store(self.db)
        self.store.outbox.register(EventRows(name))
        self.hub = Hub()
        self.hub.commit_through(self.store.commit, name=self.store.path)
        self.pub = MqttPublisher(self.url, self.store.outbox, station=name, **self.options)
        self.hub.add(self.pub.on_round)
        self.hub.add(lambda r: self.made.extend(r.events))
        self.poller = Poller(self.link, self.pumps, PollSettings(gap=0.0), self.hub, station=name)
        self.pub.start()

    def alarm(self, label: str, word: int) -> None:
        self.ward.pump(label).update(alarm=word)
        self.poller.run_round()

    def close(self) -> None:
        self.pub.stop()
        self.store.close()

    def shut(self) -> None:
        self.close()
        self.link.close()
        self.ward.stop()


class Watcher:
    """A plain subscriber that records every message as it arrives (duplicates too)."""

    def __init__(self, broker: Broker, topic: str, *, session: str = "", auth: tuple[str, str] | None = None) -> None:
        self.got: list[mqtt.MQTTMessage] = []  # appended on paho's thread: list.append is atomic
        self.subscribed = threading.Event()
        self.client = mqtt.Client(CallbackAPIVersion.VERSION2, client_id=session, clean_session=not session)
        if auth:
            self.client.username_pw_set(*auth)
        self.client.on_connect = lambda c, *a: c.subscribe(topic, qos=1)
        self.client.on_message = lambda c, u, msg: self.got.append(msg)
        self.client.on_subscribe = lambda *a: self.subscribed.set()
        self.client.reconnect_delay_set(1, 1)
        self.client.connect_async("127.0.0.1", broker.port)
        self.client.loop_start()

    def events(self) -> list[dict[str, Any]]:
        return [json.loads(m.payload) for m in list(self.got) if m.topic.endswith("/event")]

    def close(self) -> None:
        self.client.disconnect()
        self.client.loop_stop()


@pytest.fixture
def broker(tmp_path: Path) -> Iterator[Broker]:
    b = Broker(tmp_path, persistence=True).start()
    yield b
    b.stop()


def test_two_gateways_in_one_view(broker: Broker, tmp_path: Path) -> None:
    a = Gateway(tmp_path / "a.sqlite", broker.url("general/ward-a"), ["bed 1", "bed 2"])
    b = Gateway(tmp_path / "b.sqlite", broker.url("general/ward-b"), ["bed 1", "bed 3"])
    watcher = Watcher(broker, "tarvelpump/#")
    view = View(broker.url("general"), "127.0.0.1:0")
    hub, source = view.hub, view.source
    seen: list[RoundResult] = []
    hub.add(seen.append)
    view.start()
    try:
        wait_for(lambda: a.pub.connected and b.pub.connected)
        a.alarm("bed 1", 0x0100)
        b.poller.run_round()
        want = {"ward-a.bed-1", "ward-a.bed-2", "ward-b.bed-1", "ward-b.bed-3"}
        wait_for(lambda: {v.id for v in hub.views()} == want)
        views = {v.id: v for v in hub.views()}
        # equal labels on two gateways stay two pumps, each with its own state
        assert views["ward-a.bed-1"].alarm_word == 0x0100 and views["ward-b.bed-1"].alarm_word == 0
        assert views["ward-a.bed-1"].station == "station-ward-a"
        assert views["ward-b.bed-3"].link == "ward-b.radio" and views["ward-b.bed-3"].online
        made = {e.id for e in a.made + b.made}
        wait_for(lambda: {e.id for r in seen for e in r.events} == made)
        got = [e for r in seen for e in r.events]
        assert len(got) == len(made) and "ward-a.bed-1" in {e.pump_id for e in got}
        # the page's own API shows both gateways
        with urllib.request.urlopen(f"{view.url}api/pumps", timeout=5) as r:
            page = json.load(r)
        assert {p["id"] for p in page["pumps"]} == want and page["pumps"][0]["id"] == "ward-a.bed-1"
        assert page["title"] == "general"  # the site
        # the retained status, and the topics as documented
        topics = {m.topic: m for m in watcher.got}
        assert topics["tarvelpump/general/ward-a/status"].payload == b"online"
        assert json.loads(topics["tarvelpump/general/ward-b/bed-3/state"].payload)["label"] == "bed 3"
        # a gateway that stops leaves its pumps shown offline, the other's untouched
        a.close()
        wait_for(lambda: not {v.id: v for v in hub.views()}["ward-a.bed-2"].online)
        assert source.gateways == {"ward-a": "offline", "ward-b": "online"}
        assert {v.id: v for v in hub.views()}["ward-b.bed-1"].online
        # a late viewer gets every pump's last state from the broker alone
        late = Hub()
        source2 = MqttSource(broker.url("general/ward-b"), late)
        source2.start()
        wait_for(lambda: {v.id for v in late.views()} == {"ward-b.bed-1", "ward-b.bed-3"})
        source2.stop()
    finally:
        view.stop()
        watcher.close()
        a.shut()
        b.shut()


def check_delivery(made: list[Event], got: list[dict[str, Any]]) -> tuple[int, int]:
    """Every event exactly once after dedup by id, in order per pump; returns (received, duplicates)."""
    first: dict[str, dict[str, Any]] = {}
    for body in got:
        first.setdefault(body["id"], body)
    assert set(first) == {e.id for e in made}
    per_pump: dict[str, list[str]] = collections.defaultdict(list)
    for body in first.values():  # dicts keep arrival order
        per_pump[body["pump"]].append(body["id"])
    for label, ids in per_pump.items():
        assert ids == [e.id for e in made if e.pump == label], label
    return len(got), len(got) - len(first)


def test_broker_outage_loses_and_doubles_nothing(broker: Broker, tmp_path: Path) -> None:
    watcher = Watcher(broker, "tarvelpump/general/+/+/event", session="nurse-desk")
    gw = Gateway(tmp_path / "w.sqlite", broker.url("general/ward-c"), ["bed 1", "bed 2", "bed 3"])
    try:
        wait_for(lambda: gw.pub.connected and watcher.subscribed.is_set())
        for n in range(5):
            gw.alarm("bed 1", 1 << n)
        wait_for(lambda: len(watcher.events()) >= len(gw.made) > 0)
        gw.alarm("bed 2", 0x0100)  # in flight, or not yet sent, as the broker goes
        before = len(gw.made)
        broker.stop()
        wait_for(lambda: not gw.pub.connected)
        t_end = time.monotonic() + 10.0
        n = 0
        while time.monotonic() < t_end:  # alarms raised while the broker is away
            n += 1
            gw.alarm(f"bed {n % 3 + 1}", 1 << (n % 12))
            time.sleep(0.2)
        assert gw.store.counts()["outbox"] >= len(gw.made) - before > 40
        broker.start()
        wait_for(lambda: gw.store.counts()["outbox"] == 0, timeout=20)
        wait_for(lambda: len({e["id"] for e in watcher.events()}) >= len(gw.made))
        received, dups = check_delivery(gw.made, watcher.events())
        print(f"outage: {len(gw.made)} events made, {received} received, {dups} duplicates")
    finally:
        watcher.close()
        gw.shut()


def test_station_restart_then_a_hung_broker(tmp_path: Path) -> None:
    broker = Broker(tmp_path)  # not running yet: the station starts without a broker
    gw = Gateway(tmp_path / "w.sqlite", broker.url("general/ward-d"), ["bed 1", "bed 2"], resend_after=1.0)
    try:
        for n in range(10):
            gw.alarm("bed 2", 1 << n)
        gw.close()
        with Store(gw.db) as reopened:
            assert [row.key for row in reopened.outbox.peek("mqtt", 100)] == [e.id for e in gw.made]
        broker.start()
        watcher = Watcher(broker, "tarvelpump/#")
        assert watcher.subscribed.wait(5)
        gw.open()  # the restarted station: same store, a new publisher
        wait_for(lambda: len({e["id"] for e in watcher.events()}) >= len(gw.made))
        received, dups = check_delivery(gw.made, watcher.events())
        wait_for(lambda: gw.store.counts()["outbox"] == 0)
        assert gw.pub.events_acked == len(gw.made) >= 10
        print(f"restart: {len(gw.made)} events made, {received} received, {dups} duplicates")
        # a broker that hangs with the connection up: no PUBACK, so the outbox is sent again
        broker.pause(True)
        before, sent = len(gw.made), gw.pub.events_sent
        for n in range(4):
            gw.alarm("bed 1", 1 << n)
        time.sleep(2.5)
        assert gw.pub.connected and gw.store.counts()["outbox"] == len(gw.made) - before > 0
        broker.pause(False)
        wait_for(lambda: gw.store.counts()["outbox"] == 0)
        wait_for(lambda: len(watcher.events()) >= len(gw.made) * 2 - before)
        received, dups = check_delivery(gw.made, watcher.events())
        assert dups >= len(gw.made) - before and gw.pub.events_sent - sent >= 2 * (len(gw.made) - before)
        watcher.close()
    finally:
        if broker.proc:
            broker.pause(False)
        gw.shut()
        broker.stop()


def test_credentials_work_and_stay_secret(tmp_path: Path, caplog: pytest.LogCaptureFixture) -> None:
    caplog.set_level(logging.DEBUG)
    secret, wrong = "s3cr3t-Pw%2F", "not-the-Pw"  # %2F: a "/" in the password, URL-encoded
    broker = Broker(tmp_path, users={"nurse": "s3cr3t-Pw/"}, tls=True).start()
    watcher = Watcher(broker, "tarvelpump/#", auth=("nurse", "s3cr3t-Pw/"))
    gw = Gateway(tmp_path / "w.sqlite", broker.url("general/ward-e", f"nurse:{secret}"), ["bed 1"])
    bad = MqttPublisher(broker.url("general/ward-e", f"nurse:{wrong}"), gw.store.outbox)
    tls = MqttSource(f"mqtts://nurse:{secret}@127.0.0.1:{broker.tls_port}/general?ca={broker.ca}", Hub())
    try:
        bad.start()
        tls.start()
        gw.alarm("bed 1", 0x0100)
        wait_for(lambda: len(watcher.events()) == len(gw.made) > 0)
        check_delivery(gw.made, watcher.events())
        wait_for(lambda: tls.gateways == {"ward-e": "online"})  # over TLS, checked against our CA
        time.sleep(0.5)
        assert not bad.connected
        assert "refused" in caplog.text and "nurse:***@127.0.0.1" in caplog.text
        with pytest.raises(ValueError, match="the path must be") as err:
            parse_url(f"mqtt://nurse:{secret}@example.org/site-only")
        for text in (caplog.text, str(err.value), repr(gw.pub.broker), str(bad.broker)):
            for word in ("s3cr3t", wrong):
                assert word not in text
    finally:
        tls.stop()
        bad.stop()
        watcher.close()
        gw.shut()
        broker.stop()


def retain(broker: Broker, messages: list[tuple[str, str]]) -> None:
    """Leave ``messages`` retained on the broker, as a foreign client could."""
    client = mqtt.Client(CallbackAPIVersion.VERSION2)
    client.connect("127.0.0.1", broker.port)
    client.loop_start()
    try:
        for topic, payload in messages:
            client.publish(topic, payload, qos=1, retain=True).wait_for_publish(5)
    finally:
        client.disconnect()
        client.loop_stop()


def test_view_keeps_good_messages_beside_malformed_ones(broker: Broker) -> None:
    good = event("alarm_raised", "bed 1", "radio", alarm="ALARM_OCCLUSION")
    foreign = dict(event("online", "bed 9", "radio").to_json(), pump=9)
    retain(broker, [
        ("tarvelpump/general/ward-b/bed-2/state", "[1, 2]"),  # JSON, but no object
        ("tarvelpump/general/ward-b/bed-3/state", '"on"'),
        ("tarvelpump/general/ward-b/bed-4/state",  # would break the page's order for every pump
         json.dumps(dict(PumpView("bed-4", "bed 4", "radio", 802, 0).to_json(), label=7, alarms=[1]))),
        ("tarvelpump/general/ward-b/bed-9/event", json.dumps(foreign)),  # a label that is no text
        # a time without its offset cannot be ordered among the others: /api/events would fail on it
        ("tarvelpump/general/ward-b/bed-8/event", json.dumps(dict(foreign, pump="bed 8", time="2026-12-07T10:00"))),
        ("tarvelpump/general/ward-a/bed-1/event", json.dumps(good.to_json())),
        ("tarvelpump/general/ward-a/bed-1/state", json.dumps(PumpView("bed-1", "bed 1", "radio", 801, 0).to_json())),
    ])
    hub = Hub()
    got: list[Event] = []
    hub.add(lambda r: got.extend(r.events))
    source = MqttSource(broker.url("general"), hub, batch=0.5)  # the retained burst lands in one batch
    source.start()
    try:
        wait_for(lambda: [e.id for e in got] == [good.id] and [v.id for v in hub.views()] == ["ward-a.bed-1"])
    finally:
        source.stop()


def test_view_events_of_one_pump_among_equal_labels(broker: Broker) -> None:
    made = {ward: event("alarm_raised", "bed 1", "radio", alarm="ALARM_OCCLUSION")
            for ward in ("ward-a", "ward-b")}
    retain(broker, [(f"tarvelpump/general/{ward}/bed-1/{what}", body) for ward, e in made.items()
                    for what, body in (("state", json.dumps(PumpView("bed-1", "bed 1", "radio", 801, 0).to_json())),
                                       ("event", json.dumps(e.to_json())))])
    view = View(broker.url("general"), "127.0.0.1:0")
    seen: list[Event] = []
    view.hub.add(lambda r: seen.extend(r.events))
    with view:
        wait_for(lambda: len(view.hub.views()) == 2 and len(seen) == 2)
        for ward, e in made.items():
            with urllib.request.urlopen(f"{view.url}api/events?pump={ward}.bed-1", timeout=5) as r:
                assert [x["id"] for x in json.load(r)["events"]] == [e.id], ward  # never the other ward's


def test_view_drops_each_bad_message_alone(broker: Broker, caplog: pytest.LogCaptureFixture,
                                           monkeypatch: pytest.MonkeyPatch) -> None:
    """A publisher on the site's topics sends forged and broken messages among real ones, every 0.1 s:
    each one that is no event (or state) at all is dropped alone, with one warning for the lot; one whose
    fields do not fit its kind, or of a kind not known, is shown as it came and counted; every real event
    is shown, even one whose id a message that did not fit used first."""
    import math
    import typing

    from tarvelpump.station.cli import event_line, table_lines

    caplog.set_level(logging.WARNING, logger="tarvelpump.station.outputs.mqtt")
    retain(broker, [
        ("tarvelpump/general/ward-a/status", "online"),
        ("tarvelpump/general/ward-a/bed-1/state",
         json.dumps(dict(PumpView("bed-1", "bed 1", "radio", 801, 0, presence="online", last_seen=now()).to_json(),
                         station="Ward A"))),
        ("tarvelpump/general/ward-b/bed-1/state",  # the same label on another ward, which names no station
         json.dumps(PumpView("bed-1", "bed 1", "radio", 801, 0, presence="offline",
                             offline_reason="no answer").to_json())),
    ])
    view = View(broker.url("general"), "127.0.0.1:0")
    shown: list[Event] = []
    view.hub.add(lambda r: shown.extend(r.events))
    client = mqtt.Client(CallbackAPIVersion.VERSION2)
    client.connect("127.0.0.1", broker.port)
    client.loop_start()
    with view:
        wait_for(lambda: len(view.hub.views()) == 2)
        # checking a message must not look the field types up again each time
        monkeypatch.setattr(typing, "get_type_hints", lambda *a, **k: pytest.fail("type hints per message"))

        def real(kind: EventKind, **details: Any) -> Event:
            return event(kind, "bed 1", "radio", **details)

        made: list[Event] = []
        bad = 0
        for n in range(12):
            good = [real(EventKind.ALARM_RAISED, alarm="ALARM_OCCLUSION", text="管路堵塞", rank=0, word=0x100),
                    real(EventKind.STATE_CHANGED, **{"from": "RUN", "to": "STOP", "from_code": 2, "to_code": 1})]
            base = good[1].to_json()
            # no event at all: a time without its offset, a pump or station that is no text
            broken = [dict(base, id=f"t{n}", time="2026-12-07T10:00"), dict(base, id=f"p{n}", pump=["bed 1"]),
                      dict(base, id=f"s{n}", station=3)]
            # events, but not as their kinds are declared, or of a kind not known
            odd = [dict(base, id=f"x{n}", **{"from": 5}), dict(base, id=f"y{n}", to=[1, 2]),
                   dict(good[0].to_json(), id=f"z{n}", alarm=7), dict(good[0].to_json(), id=f"r{n}", rank="0"),
                   dict(base, id=f"k{n}", kind="exploded"),
                   # the real event's own id, used first by one that does not fit: the real one still counts
                   dict(good[0].to_json(), alarm=None)]
            for body in broken + odd:
                client.publish("tarvelpump/general/ward-a/bed-1/event", json.dumps(body), qos=1)
            bad += len(broken)
            # a state on another pump's topic, and numbers JSON has no room for
            client.publish("tarvelpump/general/ward-a/bed-2/state", json.dumps(dict(base, id="bed-1")), qos=1)
            client.publish("tarvelpump/general/ward-a/bed-3/state",
                           json.dumps(PumpView("bed-3", "bed 3", "radio", 803, 0, remaining_s=1).to_json())
                           .replace('"remaining_s": 1', '"remaining_s": NaN'), qos=1)
            client.publish("tarvelpump/general/ward-a/status", "maybe", qos=1)
            bad += 3
            for e in good:
                client.publish("tarvelpump/general/ward-a/bed-1/event", json.dumps(dict(e.to_json(), station="Ward A")),
                               qos=1)
            made += good
            time.sleep(0.1)
        wanted = {e.id for e in made}
        wait_for(lambda: {e.id for e in shown} >= wanted)
        assert {e.id for e in shown if not isinstance(e, UnknownEvent)} == wanted and view.source.dropped == bad
        assert view.source.unknown.counts == {"state_changed": 24, "alarm_raised": 36, "exploded": 12}
        with urllib.request.urlopen(f"{view.url}api/events?limit=1000", timeout=5) as r:
            listed = json.load(r)["events"]
        assert {e["id"] for e in listed} >= wanted  # none went missing between the view and its page
        assert all(e["words"] for e in listed)
        assert {v.id for v in view.hub.views()} == {"ward-a.bed-1", "ward-b.bed-1"}
        assert not any(isinstance(v.remaining_s, float) and math.isnan(v.remaining_s) for v in view.hub.views())
        assert view.source.gateways["ward-a"] == "online"
        warned = [r for r in caplog.records if r.levelno >= logging.WARNING and "malformed" in r.getMessage()]
        assert 1 <= len(warned) <= 2, [r.getMessage() for r in warned]  # not one per message

        # -- the ward beside the label: in the API, the terminal table and its event lines; the site as title
        with urllib.request.urlopen(f"{view.url}api/pumps", timeout=5) as r:
            page = json.load(r)
        assert page["title"] == "general" and page["wards"] is True
        assert {(p["station"], p["label"]) for p in page["pumps"]} == {("Ward A", "bed 1"), ("ward-b", "bed 1")}
        rows = table_lines(view.hub.views(), shown[-1:], view.title, wards=True)
        assert rows[0].startswith("general")
        assert any(r.startswith("Ward A · bed 1") for r in rows) and any(r.startswith("ward-b · bed 1") for r in rows)
        assert "Ward A · bed 1" in event_line(shown[-1], wards=True) and "pump_id=" not in event_line(shown[-1])
    client.disconnect()
    client.loop_stop()


def readme_acl() -> str:
    """The Mosquitto ACL example of the documentation, as a reader would copy it."""
    text = (Path(__file__).parents[2] / "docs" / "station" / "mqtt.md").read_text(encoding="utf-8")
    start = text.index("# tarvelpump: who may publish what")
    return text[start:text.index("```", start)]


def test_the_readme_acl_keeps_forged_states_off_the_view(tmp_path: Path) -> None:
    users = {"gw-ward-a": "pa", "gw-ward-b": "pb", "nurse-desk": "pv"}
    broker = Broker(tmp_path, users=users, acl=readme_acl()).start()
    gw_a = Gateway(tmp_path / "a.sqlite", broker.url("general/ward-a", "gw-ward-a:pa"), ["bed 1"])
    view = View(broker.url("general", "nurse-desk:pv"), "127.0.0.1:0")
    try:
        view.start()
        wait_for(lambda: gw_a.pub.connected)
        gw_a.poller.run_round()
        wait_for(lambda: [v.id for v in view.hub.views()] == ["ward-a.bed-1"])
        # a reader, and the gateway of another ward, forging an alarm on ward A's pump
        forged = dict(PumpView("bed-1", "bed 1", "radio", 801, 0, presence="online", alarm_word=0x100,
                               alarms=["ALARM_OCCLUSION"]).to_json(), station="forged")
        for who, password in (("nurse-desk", "pv"), ("gw-ward-b", "pb")):
            client = mqtt.Client(CallbackAPIVersion.VERSION2)
            client.username_pw_set(who, password)
            client.connect("127.0.0.1", broker.port)
            client.loop_start()
            client.publish("tarvelpump/general/ward-a/bed-1/state", json.dumps(forged), qos=1,
                           retain=True).wait_for_publish(5)
            client.disconnect()
            client.loop_stop()
        gw_b = Gateway(tmp_path / "b.sqlite", broker.url("general/ward-b", "gw-ward-b:pb"), ["bed 1"])
        try:
            gw_b.poller.run_round()  # its own ward: allowed
            wait_for(lambda: len(view.hub.views()) == 2)
        finally:
            gw_b.shut()
        a1 = {v.id: v for v in view.hub.views()}["ward-a.bed-1"]
        assert a1.station == "station-ward-a" and not a1.alarmed
    finally:
        view.stop()
        gw_a.shut()
        broker.stop()


def test_a_stopped_station_leaves_no_pump_online_and_says_what_hl7_refused(
        broker: Broker, tmp_path: Path, capsys: pytest.CaptureFixture[str]) -> None:
    """``station run --json`` with MQTT and an HL7 receiver that refuses every alarm: the refusal is
    printed, published and stored like any event; after the clean stop every retained pump state says
    the pump is no longer watched, and a view started afterwards shows none online."""
    from _mllp import Receiver

    from tarvelpump.station.cli import main
    from tarvelpump.virtualpump import PumpState

    receiver = Receiver(lambda text: ("AE", "no such bed") if "ORU^R40" in text else ("AA", "")).start()
    ward = VirtualWard("fixed").start()
    ward.add(801, 0, PumpState(alarm=0x0100), label="bed 1")
    ward.add(802, 0, label="bed 2")
    conf = tmp_path / "ward.toml"
    conf.write_text(f'[station]\nname = "ward 5"\n[store]\npath = "{tmp_path / "w.sqlite"}"\n[poll]\ngap = 0.0\n'
                    f'[[link]]\nname = "radio"\nport = "{ward.port}"\ntimeout = 0.3\n'
                    + "".join(f'[[pump]]\nlabel = "{p.label}"\nlink = "radio"\naddr = {p.addr}\n' for p in ward.pumps))
    watcher = Watcher(broker, "tarvelpump/general/ward-5/#")
    try:
        assert watcher.subscribed.wait(5)
        assert main(["run", "--config", str(conf), "--json", "--seconds", "4", "--mqtt", broker.url("general/ward-5"),
                     "--hl7", receiver.url]) == 0
        printed = [json.loads(line) for line in capsys.readouterr().out.splitlines()]
        refused = [e for e in printed if e["kind"] == "hl7_rejected"]
        assert len(refused) == 1 and refused[0]["pump"] == "bed 1" and refused[0]["error"] == "no such bed"
        assert refused[0]["message"] == "PCD-04" and refused[0]["ack"] == "AE"
        wait_for(lambda: refused[0]["id"] in {e["id"] for e in watcher.events()})
        published = {e["id"]: e for e in watcher.events()}
        assert published[refused[0]["id"]] == {**refused[0], "station": "ward 5"}  # the same event, as stored
        assert set(published) == {e["id"] for e in printed}
        with Store(tmp_path / "w.sqlite", readonly=True) as store:
            assert [e.id for e in store.events()] == [e["id"] for e in printed]

        # what the broker keeps: the gateway offline, and no pump it watched said to be online
        late = Watcher(broker, "tarvelpump/general/ward-5/#")
        wait_for(lambda: len([m for m in late.got if m.topic.endswith("/state")]) == 2)
        retained = {m.topic: m for m in late.got if m.retain}
        assert retained["tarvelpump/general/ward-5/status"].payload == b"offline"
        for topic in ("tarvelpump/general/ward-5/bed-1/state", "tarvelpump/general/ward-5/bed-2/state"):
            state = json.loads(retained[topic].payload)
            assert (state["presence"], state["online"], state["offline_reason"]) == (
                "offline", False, "station stopped")
        assert json.loads(retained["tarvelpump/general/ward-5/bed-1/state"].payload)["alarmed"]  # its last alarm kept
        late.close()
        view = View(broker.url("general"), "127.0.0.1:0")
        with view:
            wait_for(lambda: len(view.hub.views()) == 2)
            time.sleep(0.5)
            assert not any(v.online for v in view.hub.views())
    finally:
        watcher.close()
        ward.stop()
        receiver.stop()


KILLED = r"""
import sys, time
sys.path.insert(0, sys.argv[2])
from test_mqtt import Gateway
gw = Gateway(__import__("pathlib").Path(sys.argv[1]), sys.argv[3], ["bed 1", "bed 2"], state_refresh=0.5,
             state_expiry=2.0)
while True:
    gw.poller.run_round()
    if gw.pub.connected:
        print("up", flush=True)
    time.sleep(0.2)
"""


def test_a_killed_station_leaves_its_last_will_and_states_that_expire(broker: Broker, tmp_path: Path) -> None:
    import os
    import signal
    import subprocess
    import sys

    proc = subprocess.Popen([sys.executable, "-c", KILLED, str(tmp_path / "k.sqlite"), os.path.dirname(__file__),
                             broker.url("general/ward-k")], stdout=subprocess.PIPE, text=True)
    try:
        assert proc.stdout is not None and proc.stdout.readline() == "up\n"
        before = Watcher(broker, "tarvelpump/general/ward-k/#")
        wait_for(lambda: {m.topic for m in before.got} >= {f"tarvelpump/general/ward-k/bed-{n}/state" for n in (1, 2)})
        assert all(json.loads(m.payload)["online"] for m in before.got if m.topic.endswith("/state"))
        before.close()
    finally:
        proc.send_signal(signal.SIGKILL)
        proc.wait()
    after = Watcher(broker, "tarvelpump/general/ward-k/#")
    wait_for(lambda: [m.payload for m in after.got if m.topic.endswith("/status")] == [b"offline"])  # the will
    after.close()
    time.sleep(2.5)  # past every state's expiry: the broker keeps none of them
    late = Watcher(broker, "tarvelpump/general/ward-k/#")
    assert late.subscribed.wait(5)
    time.sleep(0.5)
    assert [m.topic for m in late.got] == ["tarvelpump/general/ward-k/status"]
    late.close()
