"""Shared helpers for tarvo's system tests (see tests/system/conftest.py)."""
