"""Whom the room bus trusts: with a key only processes holding it are heard, and what they
said cannot be said again; passwords log in; neither ever shows in a text; a flood of
messages is bounded."""
import re
import socket
import struct
import threading
import urllib.parse

import pytest

import _velmora as v
from helpers_bus import (EXCELLENT, GOOD, POOR, QUALITY, SUBSCRIBE, WIRE, FakeProcess, claim_key, enter_bot, leave,
                         room_channel, room_name, setting, wire_message)
from velmora.testing import control
from velmora.testing.processes import RedisError, RedisServer, _encode_command, _Replies, wait_for

pytestmark = [pytest.mark.skipif(not control.available(), reason="needs the loopback engine"),
              pytest.mark.slow]

KEY = "the-room-bus-key-of-this-test-0001"
OTHER_KEY = "another-key-altogether-of-the-test-2"
LIMIT = 16 << 20  # the largest bus message


class Listener:
    """Every message published on a channel, as any other client of the server reads it."""

    def __init__(self, server, channel):
        self._sock = socket.create_connection(("127.0.0.1", server.port))
        replies = _Replies(self._sock)
        if server.password is not None:
            self._sock.sendall(_encode_command(["AUTH", server.password]))
            replies.read()
        self._sock.sendall(_encode_command(["SUBSCRIBE", channel]))
        replies.read()
        self.messages = []
        self._thread = threading.Thread(target=self._read, args=(replies,), daemon=True)
        self._thread.start()

    def _read(self, replies):
        try:
            while True:
                self.messages.append(replies.read()[2])
        except (OSError, RedisError, ValueError):
            pass

    def upto(self, marker):
        """What was published before `marker` (which this waits for)."""
        wait_for(lambda: marker in self.messages, what="the listener reading the marker")
        return self.messages[:self.messages.index(marker)]

    def close(self):
        self._sock.shutdown(socket.SHUT_RDWR)
        self._sock.close()
        self._thread.join()


def publish_many(server, channel, messages):
    """PUBLISHes every message on one connection, pipelined."""
    with socket.create_connection(("127.0.0.1", server.port)) as sock:
        replies = _Replies(sock)
        sock.sendall(b"".join(_encode_command(["PUBLISH", channel, m]) for m in messages))
        for _ in messages:
            replies.read()


def run_alice(run_child, url, room, key=None, user_id="alice"):
    """`user_id` in another process: enters once its user id is claimed, sends command 7 "hi"
    and leaves; its key (if any) from VELMORA_LOOPBACK_BUS_KEY."""
    env = {"VELMORA_LOOPBACK_REDIS": url}
    if key is not None:
        env["VELMORA_LOOPBACK_BUS_KEY"] = key
    run_child(f"""
        import _velmora as v
        from velmora import QuietDelegate
        from velmora.testing import control
        from velmora.testing.participants import enter_params
        from velmora.testing.processes import wait_for
        cloud = v.KWIXCloud(QuietDelegate())
        assert cloud.EnterRoom(enter_params({user_id!r}, {room!r})) == 0
        wait_for(lambda: control.bus_counter("claiming") == 0, timeout_s=30)
        assert cloud.SendCustomCmdMsg(7, b"hi", True, True)
        assert cloud.ExitRoom() == 0
    """, env=env)


def counter_grows(name, before, what):
    wait_for(lambda: control.bus_counter(name) > before, what=what)


@pytest.mark.parametrize("keyed", [False, True], ids=["without-key", "with-key"])
def test_a_key_hides_a_room_from_other_clients_and_refuses_what_is_played_again(velmora_redis, run_child, keyed):
    control.bus_connect(velmora_redis.url, key=KEY if keyed else None)
    room = room_name()
    listener = Listener(velmora_redis, room_channel(room))
    try:
        bot, cloud = enter_bot(room)
        run_alice(run_child, velmora_redis.url, room, KEY if keyed else None)
        wait_for(lambda: bot.events("exit"), what="alice leaving")
        assert bot.events("enter", "cmd", "exit") == [("enter", "alice"), ("cmd", "alice", 7, 1, b"hi"),
                                                      ("exit", "alice", 0)]
        unreadable = "forged" if keyed else "refused"  # what the bot makes of a marker
        before = control.bus_counter(unreadable)
        velmora_redis.command("PUBLISH", room_channel(room), b"marker")
        recorded = listener.upto(b"marker")
        counter_grows(unreadable, before, "the marker's refusal")
        # Without a key any client of the server reads every room; with one, nothing of it.
        assert any(b"alice" in message for message in recorded) is not keyed
        # Everything alice's process said, played again by another client.
        replayed, before = control.bus_counter("replayed"), control.bus_counter(unreadable)
        publish_many(velmora_redis, room_channel(room), recorded + [b"marker"])
        counter_grows(unreadable, before, "the marker's refusal")
        if keyed:
            # Her entry, command, exit and goodbye at least; nothing of it reaches the bot again.
            assert control.bus_counter("replayed") - replayed >= 4
            assert control.bus_counter("forged") == before + 1
            assert bot.events("enter", "cmd") == [("enter", "alice"), ("cmd", "alice", 7, 1, b"hi")]
        else:
            # The bus trusts every client: alice enters and speaks again.
            wait_for(lambda: len(bot.events("exit")) == 2, what="alice's second exit")
            assert [e[0] for e in bot.events("enter", "cmd")] == ["enter", "cmd", "enter", "cmd"]
            assert control.bus_counter("replayed") == replayed == 0
        leave(bot, cloud)
    finally:
        listener.close()
        control.bus_disconnect()


@pytest.mark.parametrize("forgery", ["unsealed", "another-key", "another-room"])
def test_what_does_not_open_with_the_key_is_dropped_and_counted(velmora_redis, run_child, capfd, forgery):
    control.bus_connect(velmora_redis.url, key=KEY)
    v.EnableConsoleLog()
    room = room_name()
    try:
        bot, cloud = enter_bot(room)
        forged = control.bus_counter("forged")
        if forgery == "unsealed":
            mallory = FakeProcess(velmora_redis, room)
            mallory.enter("mallory", sender=1)
            # A sequence number far ahead would silence a member whose sender it names.
            mallory.command("mallory", sender=1, seq=2 ** 63, text="silence")
            wait_for(lambda: control.bus_counter("forged") == forged + 2, what="both refused")
        elif forgery == "another-key":
            run_alice(run_child, velmora_redis.url, room, OTHER_KEY, user_id="mallory")
            counter_grows("forged", forged + 3, "mallory's entry, command and exit refused")
        else:
            # Sealed with the key, for another room: moved here, it does not open.
            elsewhere = room_name()
            listener = Listener(velmora_redis, room_channel(elsewhere))
            try:
                run_alice(run_child, velmora_redis.url, elsewhere, KEY, user_id="mallory")
                velmora_redis.command("PUBLISH", room_channel(elsewhere), b"marker")
                recorded = listener.upto(b"marker")
            finally:
                listener.close()
            publish_many(velmora_redis, room_channel(room), recorded)
            wait_for(lambda: control.bus_counter("forged") == forged + len(recorded), what="every one refused")
        # Whoever has the key is still heard as before.
        run_alice(run_child, velmora_redis.url, room, KEY)
        wait_for(lambda: bot.events("exit"), what="alice leaving")
        assert bot.events("enter", "cmd") == [("enter", "alice"), ("cmd", "alice", 7, 1, b"hi")]
        assert "does not open with this process's key" in capfd.readouterr().err
        leave(bot, cloud)
    finally:
        v.DisableConsoleLog()
        control.bus_disconnect()


@pytest.mark.parametrize("source", ["url", "key-file", "environment", "control-api"])
def test_the_key_comes_from_the_url_a_file_the_environment_or_the_control_api(velmora_redis, run_child, capfd,
                                                                              tmp_path, monkeypatch, source):
    url = velmora_redis.url
    v.EnableConsoleLog()
    try:
        if source == "url":
            control.bus_connect(f"{url}?key={urllib.parse.quote(KEY)}")
        elif source == "key-file":
            (tmp_path / "bus.key").write_text(KEY + "\n")
            control.bus_connect(f"{url}?expiry_ms=5000&key_file={urllib.parse.quote(str(tmp_path / 'bus.key'))}")
        elif source == "environment":
            monkeypatch.setenv("VELMORA_LOOPBACK_BUS_KEY", KEY)
            control.bus_connect(url)
        else:
            monkeypatch.setenv("VELMORA_LOOPBACK_BUS_KEY", OTHER_KEY)  # the control API's comes first
            control.bus_connect(url, key=KEY)
        room = room_name()
        bot, cloud = enter_bot(room)
        run_alice(run_child, url, room, KEY)
        wait_for(lambda: bot.events("exit"), what="alice leaving")
        assert bot.events("enter", "cmd") == [("enter", "alice"), ("cmd", "alice", 7, 1, b"hi")]
        assert control.bus_counter("forged") == 0
        leave(bot, cloud)
        log = capfd.readouterr().err
        assert "sealed with a key" in log and "has no key" not in log and KEY not in log
    finally:
        v.DisableConsoleLog()
        control.bus_disconnect()


@pytest.mark.parametrize("keyed", [False, True], ids=["without-key", "with-key"])
def test_a_message_over_the_size_limit_is_refused_before_it_is_read(velmora_redis, capfd, keyed):
    control.bus_connect(velmora_redis.url, key=KEY if keyed else None)
    v.EnableConsoleLog()
    room = room_name()
    try:
        bot, cloud = enter_bot(room)
        refused, rejected, forged = (control.bus_counter(n) for n in ("refused", "rejected", "forged"))
        if keyed:
            huge = b"\xa5" + bytes(LIMIT)  # looks sealed; opening it would cost its whole length
        else:
            zed = FakeProcess(velmora_redis, room)
            zed.enter("zed", sender=1)
            zed.command("zed", 1, 2, "x" * (LIMIT - 60))  # readable: the checks would refuse it
            # Read before the next one is sent: two such messages at once can pass Redis's own
            # limit of what waits for one subscriber (32 MiB by default), and it would drop us.
            wait_for(lambda: control.bus_counter("rejected") == rejected + 1, what="the command's refusal")
            huge = wire_message(WIRE, 13, "zed", struct.pack("<I??I", 3, True, True, LIMIT) + bytes(LIMIT),
                                origin=zed.origin, sender=1, seq=3)
        velmora_redis.command("PUBLISH", room_channel(room), huge)
        wait_for(lambda: control.bus_counter("refused") == refused + 1, what="the refusal")
        assert control.bus_counter("forged") == forged
        # The message just under the limit was read, and refused by the checks of a local call.
        assert control.bus_counter("rejected") == rejected + (0 if keyed else 1)
        assert f"refused a message of {len(huge)} bytes on {room_channel(room)}: over the bus's limit" in \
            capfd.readouterr().err
        # What this process would send over the limit is not published, and counted.
        lost = control.bus_counter("lost")
        assert cloud.CreateLocalVideoChannel(v.STREAM_TYPE_VIDEO_HIGH) == 0
        frame = v.VideoFrame()
        frame.SetData(bytes(LIMIT))
        assert cloud.SendVideoFrame(v.STREAM_TYPE_VIDEO_HIGH, frame) == 0
        assert control.bus_counter("lost") == lost + 1
        leave(bot, cloud)
    finally:
        v.DisableConsoleLog()
        control.bus_disconnect()


@pytest.mark.parametrize("flood", ["subscriptions", "processes"])
def test_a_flood_of_messages_is_bounded(velmora_bus, flood):
    room = room_name()
    bot, cloud = enter_bot(room)
    try:
        rejected = control.bus_counter("rejected")
        zed = FakeProcess(velmora_bus, room, origin=1)
        if flood == "subscriptions":
            # Each remembered by the room: one more than a member may hold.
            zed.enter("zed", sender=1)
            publish_many(velmora_bus, zed.channel, [
                wire_message(WIRE, SUBSCRIBE, "zed", struct.pack("<H", len(f"u{n}")) + f"u{n}".encode() +
                             struct.pack("<i?", int(v.STREAM_TYPE_VIDEO_HIGH), True), origin=1, sender=1, seq=2 + n)
                for n in range(4097)])
            zed.command("zed", 1, 5000, "after")
        else:
            # One more process than the bus hears in a room.
            publish_many(velmora_bus, zed.channel, [wire_message(WIRE, 2, "", origin=n, sender=0, seq=0)
                                                    for n in range(2, 10001)])
            zed.enter("zed", sender=1)
            FakeProcess(velmora_bus, room, origin=10001).enter("ignored", sender=1)
            zed.command("zed", 1, 2, "after")
        wait_for(lambda: any(e[-1] == b"after" for e in bot.events("cmd")), timeout_s=30, what="the last command")
        assert control.bus_counter("rejected") == rejected + 1
        assert ("enter", "ignored") not in bot.events()
    finally:
        leave(bot, cloud)


PASSWORD = "s3cr:t@/pw?&%#"  # every character a URL must encode
USER_PASSWORD = "us3r-pa55-Qz7"
WRONG = "Zq9-n0t-it-at-all"


@pytest.fixture
def locked_redis():
    try:
        server = RedisServer(password=PASSWORD, users=[f"robot on >{USER_PASSWORD} ~velmora:* &* +@all"])
    except RedisError as error:
        pytest.skip(str(error))
    with server:
        yield server


@pytest.mark.parametrize("login, says", [
    (f":{urllib.parse.quote(PASSWORD, safe='')}@", None),
    (f"robot:{USER_PASSWORD}@", None),
    (f"robot:{WRONG}@", "refused user robot's password: WRONGPASS"),
    (f":{WRONG}@", "refused the password: WRONGPASS"),
    ("", "does it need a password? redis://:password@host:port): NOAUTH"),
], ids=["password", "user", "wrong-user-password", "wrong-password", "none"])
def test_a_password_logs_in_and_never_shows(locked_redis, tmp_path, login, says):
    url = f"redis://{login}{locked_redis.address}"
    assert v.SetLogPath(str(tmp_path))
    try:
        if says is not None:
            with pytest.raises(control.ControlError, match=re.escape(says)) as raised:
                control.bus_connect(url)
            text = str(raised.value)
            assert control.bus_counter("published") is None
        else:
            control.bus_connect(url)
            room = room_name()
            bot, cloud = enter_bot(room)
            FakeProcess(locked_redis, room).enter("zed", sender=1)
            wait_for(lambda: bot.events("enter"), what="zed entering")
            wait_for(lambda: locked_redis.command("EXISTS", claim_key(room, "bot")) == 1, what="the bot's claim")
            leave(bot, cloud)
            text = ""
        control.log_flush()
        text += (tmp_path / "velmora.log").read_text()
        for secret in (PASSWORD, urllib.parse.quote(PASSWORD, safe=""), USER_PASSWORD, WRONG):
            assert secret not in text
    finally:
        control.bus_disconnect()


@pytest.mark.parametrize("url, secret", [
    (f"redis://:{urllib.parse.quote(PASSWORD, safe='')}@127.0.0.1:1", urllib.parse.quote(PASSWORD, safe="")),
    (f"redis://robot:{USER_PASSWORD}@127.0.0.1:1/0?expiry_ms=500", USER_PASSWORD),
    (f"redis://127.0.0.1:1?expiry_ms=500&key={KEY}", KEY),
    ("redis://:pa?ss-w0rd@127.0.0.1:1", "ss-w0rd"),  # a '?' left unencoded: where the password ends is unclear
    ("rediss://:tls-pa55w0rd@127.0.0.1:1", "tls-pa55w0rd"),
], ids=["password", "user", "key", "unencoded", "tls"])
def test_a_url_never_shows_its_secrets(run_child, tmp_path, url, secret):
    assert v.SetLogPath(str(tmp_path))
    with pytest.raises(control.ControlError) as raised:
        control.bus_connect(url)
    assert "***" in str(raised.value) and control.bus_mask(url) in str(raised.value)
    # And an unchanged program given it in the environment, whose EnterRoom cannot reach it.
    child = run_child("""
        import threading
        import _velmora as v
        from velmora.testing.participants import enter_params

        class Delegate(v.KWIXCloudDelegate):
            def __init__(self):
                super().__init__()
                self.out = threading.Event()

            def OnExitRoom(self):
                self.out.set()

        v.EnableConsoleLog()
        delegate = Delegate()
        cloud = v.KWIXCloud(delegate)
        if cloud.EnterRoom(enter_params("carol", "room")) == 0:
            assert delegate.out.wait(60)
    """, env={"VELMORA_LOOPBACK_REDIS": url})
    assert f"VELMORA_LOOPBACK_REDIS={control.bus_mask(url)}: " in child.stderr
    control.log_flush()
    for text in (str(raised.value), control.bus_mask(url), child.stderr, (tmp_path / "velmora.log").read_text()):
        assert secret not in text


@pytest.mark.parametrize("later_key", [KEY, OTHER_KEY], ids=["same-key", "another-key"])
def test_network_settings_are_sealed_live_and_stored(velmora_redis, run_child, later_key):
    control.bus_connect(velmora_redis.url, key=KEY)
    here, there = f"here-{room_name()}", f"there-{room_name()}"
    same = later_key == KEY
    try:
        published = control.bus_counter("published")
        control.set_network_quality(here, GOOD)
        wait_for(lambda: control.bus_counter("published") == published + 1, what="the setting published")
        # What another client stores unsealed is not applied by anyone.
        velmora_redis.command("HSET", "velmora:network:settings", "mallory", setting(QUALITY, "mallory", value=POOR))
        forged = control.bus_counter("forged")
        child = run_child(f"""
            from velmora.testing import control
            from velmora.testing.processes import wait_for
            control.bus_connect({velmora_redis.url!r}, key={later_key!r})
            print("stored", control.network_quality_of({here!r}), control.network_quality_of("mallory"),
                  control.bus_counter("forged"))
            published = control.bus_counter("published")
            control.set_network_quality({there!r}, {POOR})
            wait_for(lambda: control.bus_counter("published") == published + 1)
        """)
        assert f"stored {GOOD if same else EXCELLENT} {EXCELLENT} {1 if same else 2}" in child.stdout
        if same:
            wait_for(lambda: control.network_quality_of(there) == POOR, what="the live setting applied")
        else:
            counter_grows("forged", forged, "the live setting refused")
            assert control.network_quality_of(there) == EXCELLENT
    finally:
        velmora_redis.command("HDEL", "velmora:network:settings", "mallory")
        for user in (here, there):
            control.forget_network(user)
        control.bus_disconnect()
