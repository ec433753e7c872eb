"""Checks smfinfo --json output against docs/smfinfo.schema.json.

usage: infoschema.py schema.json < lines

Every line must be one JSON object valid under the schema, and agree with
itself where the schema cannot say so: a complete summary lists as many
tracks as its header declares, a summary is complete exactly when it has
no error, and has its
lowest note no higher than its highest.  Prints the number of objects
checked; exit status 1 names the first line at fault.
"""
import json
import sys

import jsonschema


def main():
    schema = json.load(open(sys.argv[1]))
    validator = jsonschema.Draft7Validator(schema)
    count = 0
    for number, line in enumerate(sys.stdin, 1):
        obj = json.loads(line)
        errors = sorted(validator.iter_errors(obj), key=lambda e: list(e.path))
        if errors:
            print("line %d (%s): %s at %s" % (number, obj.get("file"), errors[0].message,
                                               list(errors[0].path)))
            return 1
        faults = []
        if "tracks" in obj:
            if obj["complete"] and len(obj["tracks"]) != obj["track_count"]:
                faults.append("%d tracks listed, %d declared" % (len(obj["tracks"]), obj["track_count"]))
            if obj["complete"] != (obj["error"] is None):
                faults.append("complete and error disagree")
            for track in obj["tracks"]:
                if (track["lowest"] is None) != (track["notes"] == 0):
                    faults.append("track %d: note range and count disagree" % track["track"])
                elif track["lowest"] and track["lowest"]["key"] > track["highest"]["key"]:
                    faults.append("track %d: lowest above highest" % track["track"])
        if faults:
            print("line %d (%s): %s" % (number, obj["file"], "; ".join(faults)))
            return 1
        count += 1
    print(count)
    return 0


sys.exit(main())
