// Sorts bench/run's CSV data set (job d) with DuckDB, one of the
// benchmark's anchors: the same field, the same numeric order, two threads.
//
//   node bench/duckdb_sort.mjs MODULE IN OUT MEMORY TEMPDIR
//   node bench/duckdb_sort.mjs MODULE --version
//
// MODULE is the resolved entry of @duckdb/node-api (bench/run finds it and
// never installs it), MEMORY "default" or a DuckDB size such as "64MB",
// TEMPDIR where DuckDB may spill. The fields are typed as gen.cpp's csv mode
// writes them, so nothing is sniffed and field 3 sorts as a number. Exits 3
// when DuckDB runs out of memory, 1 on any other failure.
import { createRequire } from "node:module";

const [modulePath, input, output, memory, tempDir] = process.argv.slice(2);
if (!(tempDir || input === "--version")) {
  process.stderr.write("usage: duckdb_sort.mjs MODULE IN OUT MEMORY TEMPDIR | MODULE --version\n");
  process.exit(2);
}
const { DuckDBInstance } = createRequire(import.meta.url)(modulePath);
const literal = (text) => `'${text.replaceAll("'", "''")}'`;

try {
  if (input === "--version") {
    const instance = await DuckDBInstance.create(":memory:");
    const connection = await instance.connect();
    const reader = await connection.runAndReadAll("SELECT version()");
    process.stdout.write(`${reader.getRows()[0][0]}\n`);
    process.exit(0);
  }
  const options = { threads: "2", temp_directory: tempDir };
  if (memory !== "default") options.memory_limit = memory;
  const instance = await DuckDBInstance.create(":memory:", options);
  const connection = await instance.connect();
  await connection.run(
    `COPY (SELECT * FROM read_csv(${literal(input)}, auto_detect = false, header = false,
             delim = ';', quote = '"', escape = '"', new_line = '\\r\\n',
             columns = {'column0': 'BIGINT', 'column1': 'VARCHAR', 'column2': 'DECIMAL(7,2)',
                        'column3': 'VARCHAR', 'column4': 'VARCHAR'})
           ORDER BY column2)
     TO ${literal(output)} (FORMAT csv, DELIMITER ';', HEADER false)`,
  );
  connection.closeSync();
  instance.closeSync();
} catch (error) {
  // DuckDB's message goes on with advice on several lines; the first says it.
  process.stderr.write(`${error.message.split("\n")[0]}\n`);
  process.exit(/out of memory/i.test(error.message) ? 3 : 1);
}
