"""The ping tests' peer: the lab with the peer's kernel replies switched off
and a scripted responder in their place."""

from net_lab import HERE, LAB_SETUP, wait_for_file

QUIET_PEER = LAB_SETUP + """
ip netns exec peer sysctl -qw net.ipv4.icmp_echo_ignore_all=1
ip netns exec peer sysctl -qw net.ipv6.icmp.echo_ignore_all=1
"""


def responder(family, *modes, name="resp"):
    """A step that starts the responder in the peer and waits until it
    listens; it runs until the lab ends."""
    ready = f"$LAB/{name}.ready"
    return (name, f"rm -f {ready}; ip netns exec peer /usr/bin/python3 "
                  f"{HERE / 'icmp_responder.py'} {family} {ready} {' '.join(modes)} &"
                  f"\necho $! >$LAB/{name}.pid\n{wait_for_file(ready)}")


def stop(name="resp"):
    return (f"stop_{name}", f"kill $(cat $LAB/{name}.pid)")


def summary(text):
    """(transmitted, received, duplicates, loss) from our summary or
    iputils' one."""
    import re
    m = re.search(r"(\d+) packets transmitted, (\d+) (?:packets )?received"
                  r"(?:, \+?(\d+) duplicates)?(?:, (\d+)% packet loss)?", text)
    if not m:
        return None
    return tuple(int(g) if g else 0 for g in m.groups())
