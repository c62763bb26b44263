import csv
import json

with open("in.json", encoding="utf-8") as f:
    people = json.load(f)
with open("out.csv", "w", newline="", encoding="utf-8") as f:
    writer = csv.writer(f)
    writer.writerow(["name", "email", "age"])
    for person in sorted(people, key=lambda p: p["name"]):
        writer.writerow([person["name"], person.get("email") or "", person["age"]])
