# The fixture is tested from the outside too, in a pytest run of its own.
pytest_plugins = ["pytester"]
