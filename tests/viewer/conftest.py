from view_support import streams, viewers  # noqa: F401  (fixtures for every test file)
