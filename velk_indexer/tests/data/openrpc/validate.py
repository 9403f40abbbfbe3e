#!/usr/bin/python3
"""Checks a JSON document against the OpenRPC meta-schema kept beside this
script; the JSON Schema meta-schema it refers to is served from the copy here,
so nothing is fetched. Exits 1 and prints every violation when there is one."""
import json
import pathlib
import sys

import jsonschema

HERE = pathlib.Path(__file__).resolve().parent
META = HERE / "open-rpc-meta-schema-1.12.7.json"
JSON_SCHEMA_META = HERE / "json-schema-tools-meta-schema-1.3.0.json"
JSON_SCHEMA_META_URL = (
    "https://raw.githubusercontent.com/json-schema-tools/meta-schema/1.3.0/src/schema.json")


def main():
    if len(sys.argv) != 2:
        print("usage: validate.py DOCUMENT", file=sys.stderr)
        return 2
    meta = json.loads(META.read_text())
    json_schema_meta = json.loads(JSON_SCHEMA_META.read_text())
    # Reached by the URL above, and from inside it by its own id, with and
    # without the final slash.
    own_id = json_schema_meta["$id"]
    store = {JSON_SCHEMA_META_URL: json_schema_meta, own_id: json_schema_meta,
             own_id.rstrip("/"): json_schema_meta}

    def refuse(uri):
        raise jsonschema.RefResolutionError(f"reference outside the kept schemas: {uri}")

    resolver = jsonschema.RefResolver.from_schema(meta, store=store,
                                                  handlers={"http": refuse, "https": refuse})
    validator = jsonschema.Draft7Validator(meta, resolver=resolver)
    document = json.loads(pathlib.Path(sys.argv[1]).read_text())
    try:
        errors = sorted(validator.iter_errors(document), key=lambda e: list(e.absolute_path))
    except jsonschema.RefResolutionError as error:
        print(f"cannot check: {error}", file=sys.stderr)
        return 1
    for error in errors:
        print(f"{list(error.absolute_path)}: {error.message}", file=sys.stderr)
    if errors:
        return 1
    print("valid")
    return 0


if __name__ == "__main__":
    sys.exit(main())
