// The brand mark, painted by the stylesheet as the element's background.
export interface BrandIconProps {
  className?: string;
  label?: string;
}

export function BrandIcon({ className = "", label }: BrandIconProps) {
  const classes = className ? `brand-icon ${className}` : "brand-icon";
  return label ? (
    <span className={classes} role="img" aria-label={label} />
  ) : (
    <span className={classes} aria-hidden="true" />
  );
}
