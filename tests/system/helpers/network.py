"""Loopback ports for tests."""

import socket


def free_port(host="127.0.0.1"):
    """A TCP port on which nothing listens right now."""
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as probe:
        probe.bind((host, 0))
        return probe.getsockname()[1]
