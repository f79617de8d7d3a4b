#!/usr/bin/env python3
"""Reads certrefresh-cli --check output the way its consumers do.

  check_output.py validate SCHEMA FILE   validates a JSON document against a JSON Schema;
                                         exit 0 when valid, 1 with the errors otherwise
  check_output.py prometheus FILE        parses the Prometheus text exposition format with
                                         prometheus_client's parser and prints the samples
                                         as JSON: [{"name", "labels", "value"}, ...]
  check_output.py prometheus FILE FILE...  the same for the files of one textfile-collector
                                         folder read together; exit 1 naming every series
                                         that more than one file holds
"""
import json
import sys


def validate(schema_path, document_path):
    import jsonschema

    with open(schema_path, encoding="utf-8") as f:
        schema = json.load(f)
    with open(document_path, encoding="utf-8") as f:
        document = json.load(f)
    validator_class = jsonschema.validators.validator_for(schema)
    validator_class.check_schema(schema)
    errors = sorted(validator_class(schema).iter_errors(document), key=lambda e: list(e.path))
    for error in errors:
        print("/".join(str(p) for p in error.path) + ": " + error.message)
    return 1 if errors else 0


def prometheus(paths):
    from prometheus_client.parser import text_string_to_metric_families

    samples = []
    seen = {}
    duplicates = []
    for path in paths:
        with open(path, encoding="utf-8") as f:
            text = f.read()
        for family in text_string_to_metric_families(text):
            if family.type != "gauge":
                raise SystemExit("unexpected metric type %s of %s" % (family.type, family.name))
            for sample in family.samples:
                key = (sample.name, tuple(sorted(sample.labels.items())))
                if key in seen:
                    duplicates.append("%s%s in %s and %s" % (sample.name, sample.labels,
                                                             seen[key], path))
                seen[key] = path
                samples.append({"name": sample.name, "labels": sample.labels,
                                "value": sample.value})
    if duplicates:
        print("\n".join(duplicates))
        return 1
    json.dump(samples, sys.stdout)
    return 0


def main():
    if len(sys.argv) == 4 and sys.argv[1] == "validate":
        return validate(sys.argv[2], sys.argv[3])
    if len(sys.argv) >= 3 and sys.argv[1] == "prometheus":
        return prometheus(sys.argv[2:])
    print(__doc__, file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main())
