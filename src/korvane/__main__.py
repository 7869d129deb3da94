"""`python -m korvane`: the `korvane` command."""

from korvane.cli import main

if __name__ == "__main__":
    main()
