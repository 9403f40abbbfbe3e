#!/usr/bin/env python3
"""Checks a JSON document against a JSON Schema (draft-07).

    check_json_schema.py SCHEMA DOCUMENT

Prints one line "<path>: <message>" for every error the validator reports and
exits with 1 when there is one, with 2 when a file cannot be read or the
schema is itself invalid, and with 0 otherwise. Uses the python3-jsonschema
package of scripts/install_deps.sh; the schema's references to the draft-07
meta-schema resolve from the package, without a network.
"""
import json
import sys

import jsonschema


def main(argv):
    if len(argv) != 3:
        print(__doc__.strip(), file=sys.stderr)
        return 2
    try:
        with open(argv[1], encoding="utf-8") as f:
            schema = json.load(f)
        with open(argv[2], encoding="utf-8") as f:
            document = json.load(f)
        jsonschema.Draft7Validator.check_schema(schema)
    except (OSError, ValueError, jsonschema.exceptions.SchemaError) as e:
        print(f"cannot check: {e}", file=sys.stderr)
        return 2
    validator = jsonschema.Draft7Validator(schema)
    errors = sorted(validator.iter_errors(document), key=lambda e: list(e.absolute_path))
    for error in errors:
        path = "/".join(str(part) for part in error.absolute_path)
        print(f"/{path}: {error.message}")
    return 1 if errors else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
