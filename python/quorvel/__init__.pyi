# stubs: see below
