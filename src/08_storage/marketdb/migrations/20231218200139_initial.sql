-- +migrate Up
-- Rows are inserted by position: the column order is part of the format.
-- Times are TEXT in the fixed-width UTC form "2024-02-19T11:41:00.000000000Z",
-- so comparing the texts orders the instants. Prices and volumes are TEXT so
-- they read back with every digit (numeric affinity would round them to
-- doubles). The table is stored in key order (WITHOUT ROWID): a write or a
-- lookup by key touches one b-tree instead of a table and its key index.

CREATE TABLE candles (
    opened_at TIMESTAMP NOT NULL,
    open TEXT NOT NULL,
    high TEXT NOT NULL,
    low TEXT NOT NULL,
    close TEXT NOT NULL,
    volume TEXT NOT NULL,
    accessed_at TIMESTAMP NOT NULL,
    exchange TEXT NOT NULL,
    symbol TEXT NOT NULL,
    interval TEXT NOT NULL,
    PRIMARY KEY (exchange, symbol, interval, opened_at)
) WITHOUT ROWID;

-- +migrate Down
DROP TABLE candles;
