from tool_support import readers, streams  # noqa: F401  (fixtures for every test file)
